# A 200 MiB file of random bytes copied on a arrives intact in b's cache,
# over a TCP link.
# Measured under load (average 9 on 2 cores): about 10 s; bounded at 180 s.
hosts a b
big_file_setup
start a
start b
needs_cache_dir b
wait_linked a b
in_log a 'got kcp peer: "tcp://' || in_log b 'got kcp peer: "tcp://' || fail "no TCP link was made"
step "hosts linked over TCP"
big_file_send a b 180
