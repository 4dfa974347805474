# Pieces of the settings cases (cases/45-48), sourced by them after lib.sh.
#
#   password NAME TEXT         store TEXT as the host's group password before its
#                              start, as the settings dialog stores it (no session
#                              bus on a host: the settings file, mode 0600); write
#                              `conf` first, it replaces the whole file
#   retype_password NAME TEXT  type TEXT as the new group password into the settings
#                              dialog of the host's running program and accept it
#   link_attempts NAME         link handshakes the host's velmor began
#   attempts_with NAME OTHER   the same, those with OTHER
#   group_case A B C           A and B share a password, C holds another: A and B link
#                              and sync, C never links, never receives, never hands
#                              over (E2E_KCP_ONLY set: over KCP with TCP dropped)

command -v xdotool > /dev/null || fail "xdotool is missing (scripts/bootstrap installs it)"
[ -x "$tree/app/velmor-password" ] || fail "$tree/app/velmor-password is not built"

password() {
    printf '%s\n' "$2" | run_on "$1" "$tree/app/velmor-password" > "$case_dir/$1.password.log" 2>&1 \
        || fail "could not store the password of $1: $(cat "$case_dir/$1.password.log")"
    local file=$case_dir/home-$1/config/Dastrin/Velmor.conf
    [ "$(stat -c %a "$file")" = 600 ] || fail "the settings file of $1 is not private: $(stat -c %a "$file")"
}

link_attempts() { grep -c 'got kcp peer:' "$(log "$1")" || true; }
attempts_with() { grep -c "got kcp peer: \"[a-z]*://$(addr "$2"):" "$(log "$1")" || true; }

# Places inside the window and the settings dialog, from their forms (the
# hosts' displays all have the same fonts).
e2e_click() {  # host window x y
    run_on "$1" xdotool mousemove --window "$2" "$3" "$4" click 1
}

e2e_window() {  # host title: the id of the host's visible window of that title
    run_on "$1" xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -n1
}

retype_password() {
    local h=$1 main dialog
    main=$(e2e_window "$h" Velmor)
    [ -n "$main" ] || fail "no velmor window on $h"
    e2e_click "$h" "$main" 386 375                       # btnConfigure
    # The condition must be a command waitfor runs at every try: a "$(...)"
    # argument would be looked at once, before the dialog had a chance to map.
    dialog_open() { [ -n "$(e2e_window "$1" Configure)" ]; }
    waitfor 60 dialog_open "$h" || fail "the settings dialog did not open on $h"
    dialog=$(e2e_window "$h" Configure)
    e2e_click "$h" "$dialog" 45 191                      # the "Password" page
    e2e_click "$h" "$dialog" 396 113                     # txtPassword
    run_on "$h" xdotool type --delay 5 "$2"
    e2e_click "$h" "$dialog" 537 458                     # OK
    dialog_closed() { [ -z "$(e2e_window "$1" Configure)" ]; }
    waitfor 60 dialog_closed "$h" || fail "the settings dialog did not close on $h"
}

group_case() {
    local a=$1 b=$2 c=$3 text
    hosts "$a" "$b" "$c"
    if [ "${E2E_KCP_ONLY:-}" ]; then
        bridge_nft "table bridge e2e_tcp {
            chain forward {
                type filter hook forward priority 0; policy accept;
                tcp dport 7951 drop
                tcp sport 7951 drop
            }
        }"
    fi
    password "$a" "one group $$"
    password "$b" "one group $$"
    password "$c" "another group $$"
    start "$a"
    start "$b"
    start "$c"
    wait_linked "$a" "$b"
    step "$a and $b linked"
    # c dials them and they dial c every discovery period; each try fails.
    tried_twice() { [ "$(attempts_with "$a" "$c")" -ge 2 ] && [ "$(attempts_with "$b" "$c")" -ge 2 ]; }
    waitfor 60 tried_twice || fail "$a and $b made no attempts to link with $c"
    [ "$(links_made "$c")" -eq 0 ] || fail "$c with another password linked"
    step "$c with another password: $(attempts_with "$a" "$c") attempts on $a, $(attempts_with "$b" "$c") on $b, no link"

    text="for the group $$"
    copy "$a" "$text"
    waitfor 30 clip_is "$b" "$text" || fail "text from $a did not reach $b"
    histories text/plain "$a" "$b"
    if in_log "$c" "history: received" || clip_is "$c" "$text"; then fail "$c received the item of $a"; fi
    step "text $a -> $b, not $c"

    text="from outside the group $$"
    copy "$c" "$text"
    wait_log 30 "$c" "outgoing item: text/plain"
    # Had c any link, its item would be on its way now; give it the time of
    # a delivery on this bridge many times over.
    sleep 3
    if in_log "$a" "history: received" || clip_is "$a" "$text"; then fail "the item of $c reached $a"; fi
    [ "$(grep -c 'history: received' "$(log "$b")")" -eq 1 ] || fail "the item of $c reached $b"
    if clip_is "$b" "$text"; then fail "the item of $c is on $b's clipboard"; fi
    if in_log "$c" "history: sent"; then fail "$c handed an item over"; fi
    step "the item of $c reached nobody"
}
