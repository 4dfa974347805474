# An extra peer address reaches a host on another subnet that broadcasts do
# not reach: a (10.79.0.1/24) lists b (10.79.1.2/24) among its extra peers and
# they link; d (10.79.2.4/24), listed by nobody, stays alone. Broadcast
# discovery datagrams are dropped on the bridge; unicast routes join the
# subnets.
source "$(dirname "${BASH_SOURCE[0]}")/../settings.sh"
host a 10.79.0.1/24
host b 10.79.1.2/24
host d 10.79.2.4/24
for h in a b d; do
    for net in 10.79.0.0/24 10.79.1.0/24 10.79.2.0/24; do
        in_ns "$h" ip route add "$net" dev eth0 2>/dev/null || true
    done
done
bridge_nft "table bridge e2e_broadcast {
    chain forward {
        type filter hook forward priority 0; policy accept;
        ether daddr ff:ff:ff:ff:ff:ff udp dport 7951 drop
    }
}"
conf a "known_peers=$(addr b)"
start a
start b
start d
wait_linked a b
wait_log 30 a "send to extra known peer: $(addr b):7951"
step "a linked to b on another subnet"

copy a "across subnets $$"
waitfor 30 clip_is b "across subnets $$" || fail "text from a did not reach b"
histories text/plain a b
wait_watching b
copy b "back across subnets $$"
waitfor 30 clip_is a "back across subnets $$" || fail "text from b did not reach a"
step "text both ways"

# Two more discovery periods: nobody finds d, d finds nobody.
sleep 10
[ "$(link_attempts d)" -eq 0 ] || fail "d, reachable by broadcast only, was dialled or dialled"
if clip_is d "across subnets $$"; then fail "d received an item"; fi
step "d stays alone"
