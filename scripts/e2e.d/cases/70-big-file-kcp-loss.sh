# The same 200 MiB file over KCP alone with one datagram in ten dropped.
# Measured under load (average 9 on 2 cores): about 60 s; bounded at 360 s.
# E2E_LOSS (per cent) and E2E_BIG_SECS change loss and bound for runs by hand.
hosts a b
bridge_nft "
table bridge e2e {
    chain forward {
        type filter hook forward priority 0; policy accept;
        tcp dport 7951 drop
        tcp sport 7951 drop
        meta l4proto udp numgen random mod 100 < ${E2E_LOSS:-10} counter drop
    }
}"
E2E_KCP_ONLY=1
big_file_setup
start a
start b
needs_cache_dir b
wait_linked a b
step "hosts linked over KCP"
big_file_send a b ${E2E_BIG_SECS:-360}
step "dropped by the bridge: $(in_bridge nft list chain bridge e2e forward | grep -o 'packets [0-9]*')"
