# Changing the group password on every host, through the settings dialog of the
# running program: the links close and come back, keyed by the new password,
# within a discovery period (5 s) and the time of one link attempt.
source "$(dirname "${BASH_SOURCE[0]}")/../settings.sh"
hosts a b
password a "first password $$"
password b "first password $$"
start a
start b
wait_linked a b
copy a "before the change $$"
waitfor 30 clip_is b "before the change $$" || fail "text from a did not reach b"
wait_watching b
step "linked with the first password"

cp "$case_dir/home-a/config/Dastrin/Velmor.conf" "$case_dir/a.before"
made_a=$(links_made a)
made_b=$(links_made b)
retype_password a "second password $$"
retype_password b "second password $$"
changed=$SECONDS
cmp -s "$case_dir/home-a/config/Dastrin/Velmor.conf" "$case_dir/a.before" && fail "a did not store the new password"
[ "$(stat -c %a "$case_dir/home-a/config/Dastrin/Velmor.conf")" = 600 ] || fail "a's settings file is not private"
# Both closed their links on the change: new handshakes on both sides.
relinked() { [ "$(links_made a)" -gt "$made_a" ] && [ "$(links_made b)" -gt "$made_b" ]; }
waitfor 15 relinked || fail "a and b did not link again after the change"
E2E_LINK_SECS=15 wait_linked a b
step "linked again $((SECONDS - changed)) s after the change"

copy a "after the change $$"
waitfor 30 clip_is b "after the change $$" || fail "text from a did not reach b after the change"
histories text/plain a b
wait_watching b
copy b "back after the change $$"
waitfor 30 clip_is a "back after the change $$" || fail "text from b did not reach a after the change"
step "text both ways with the second password"
