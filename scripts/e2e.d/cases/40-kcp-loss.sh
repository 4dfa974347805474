# Links over KCP alone: the bridge drops every TCP segment to or from port
# 7951 and one datagram in ten. Text still goes both ways.
hosts a b
bridge_nft "
table bridge e2e {
    chain forward {
        type filter hook forward priority 0; policy accept;
        tcp dport 7951 counter drop
        tcp sport 7951 counter drop
        meta l4proto udp numgen random mod 100 < 10 counter drop
    }
}"
E2E_KCP_ONLY=1
start a
start b
wait_linked a b
in_log a 'got kcp peer: "kcp://' || in_log b 'got kcp peer: "kcp://' || fail "no KCP link was made"
step "hosts linked over KCP"

for round in 1 2 3; do
    copy a "round $round from a $$"
    waitfor 60 clip_is b "round $round from a $$" || fail "text $round from a did not reach b"
    histories text/plain a b
    wait_watching b
    copy b "round $round from b $$"
    waitfor 60 clip_is a "round $round from b $$" || fail "text $round from b did not reach a"
    histories text/plain b a
    wait_watching a
done
step "text both ways, three rounds"
step "dropped by the bridge: $(in_bridge nft list chain bridge e2e forward | grep -o 'packets [0-9]*' | tr '\n' ' ')"
