# Three hosts: one copy reaches both others, from each host in turn.
hosts a b c
start a
start b
start c
wait_linked a b c
step "hosts linked"

for from in a b c; do
    text="copied on host $from $$"
    others=()
    for h in a b c; do [ "$h" = "$from" ] || others+=("$h"); done
    copy "$from" "$text"
    for h in "${others[@]}"; do
        waitfor 30 clip_is "$h" "$text" || fail "text from $from did not reach $h"
    done
    histories text/plain "$from" "${others[@]}"
    for h in "${others[@]}"; do wait_log 30 "$h" "watching the clipboard again."; done
    step "text $from -> ${others[*]}"
    # The next copy must not land inside a receiver's 100 ms of detached capture.
    # (A function, so that the counts are taken again at every try.)
    watching_again() {
        [ "$(grep -c 'watching the clipboard again.' "$(log "$1")")" -ge "$(grep -c 'history: received' "$(log "$1")")" ]
    }
    for h in "${others[@]}"; do
        waitfor 30 watching_again "$h" || fail "$h did not watch its clipboard again"
    done
done
