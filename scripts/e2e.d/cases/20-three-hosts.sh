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
    wait_watching "${others[@]}"
    step "text $from -> ${others[*]}"
done
