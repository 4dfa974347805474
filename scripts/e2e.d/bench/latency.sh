# Copy-to-paste latency of a short text from host a to host b, timed from
# the clipboard change seen by a listener on a to the one seen by a listener
# on b (tests/e2e/clip_listener; one kernel, so CLOCK_MONOTONIC compares
# across the hosts). Not timed from xclip, whose start alone costs 100 ms.
#   1. plain bridge (a TCP link): median of 20, target at most 6 ms
#   2. KCP alone (TCP port blocked), b's link holding frames 20 ms each way
#      and the bridge dropping one datagram in ten to or from b: worst of 20,
#      target at most twice the median
#   3. as 2, but the TCP link, with one IP packet in ten dropped: for comparison
#   Each figure is followed by where the median round spends its time, from
#   velmor's own log lines (stamped with the same clock): a reads the clipboard
#   (listener a -> "outgoing item"), the item travels ("outgoing item" ->
#   "history: received" on b), b writes its clipboard (-> listener b).
rounds=${E2E_ROUNDS:-20}
# Milliseconds of CLOCK_MONOTONIC in front of every line of velmor's logs.
export QT_MESSAGE_PATTERN='%{time boot} %{if-category}%{category}: %{endif}%{message}'

listener=$tree/tests/e2e_clip_listener
[ -x "$listener" ] || fail "$listener is not built"
hosts a b

measure() {  # label
    local label=$1 i text ta tb
    : > "$case_dir/samples"
    for i in $(seq "$rounds"); do
        text="latency $label $i $$"
        copy a "$text"
        waitfor 30 grep -qF " $text" "$case_dir/listen-b" || fail "round $i of $label did not reach b"
        ta=$(grep -F " $text" "$case_dir/listen-a" | head -n1 | cut -d' ' -f1)
        tb=$(grep -F " $text" "$case_dir/listen-b" | head -n1 | cut -d' ' -f1)
        [ -n "$ta" ] || fail "the listener on a did not see round $i"
        echo $((tb - ta)) >> "$case_dir/samples"
        wait_watching b
        sleep 0.2
    done
    sort -n "$case_dir/samples" | awk -v label="$label" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
        { v[NR] = $1 / 1e6 }
        END {
            median = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "e2e: latency %s: median %.2f ms, best %.2f ms, worst %.2f ms (worst/median %.2f) of %d; load %s\n",
                   label, median, v[1], v[NR], v[NR] / median, NR, load
            line = ""
            for (i = 1; i <= NR; i++) line = line sprintf(" %.1f", v[i])
            print "e2e: latency " label " samples (ms):" line
        }'
    # The rounds are the only items of these logs: the k-th line of each kind
    # belongs to round k.
    paste <(grep -F "latency $label " "$case_dir/listen-a" | awk '{ printf "%.3f\n", $1 / 1e6 }') \
          <(grep -F 'outgoing item:' "$(log a)" | awk '{ printf "%.3f\n", $1 * 1000 }') \
          <(grep -F 'history: received' "$(log b)" | awk '{ printf "%.3f\n", $1 * 1000 }') \
          <(grep -F "latency $label " "$case_dir/listen-b" | awk '{ printf "%.3f\n", $1 / 1e6 }') |
        awk -v label="$label" '
            function median(a, n,   i, j, t) {
                for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
                return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            }
            NF == 4 { n++; read[n] = $2 - $1; travel[n] = $3 - $2; write[n] = $4 - $3 }
            END {
                if (n) printf "e2e: latency %s: medians: a reads its clipboard %.1f ms, the item travels %.1f ms, b writes its clipboard %.1f ms\n",
                              label, median(read, n), median(travel, n), median(write, n)
            }'
}

listen() {
    # Real-time priority: a listener that waits for a core under load would
    # stamp the change late (even before the other host's).
    spawn a "$case_dir/listen-a" chrt -f 10 "$listener" -platform xcb
    spawn b "$case_dir/listen-b" chrt -f 10 "$listener" -platform xcb
    waitfor 30 grep -q listening "$case_dir/listen-a" || fail "no listener on a"
    waitfor 30 grep -q listening "$case_dir/listen-b" || fail "no listener on b"
}

listen
start a
start b
wait_linked a b
measure "plain, tcp link"

stop a
stop b
delay_link b 20
bridge_nft "
table bridge e2e {
    chain forward {
        type filter hook forward priority 0; policy accept;
        tcp dport 7951 drop
        tcp sport 7951 drop
        iifname \"t-b\" meta l4proto udp numgen random mod 100 < 10 counter drop
        oifname \"t-b\" meta l4proto udp numgen random mod 100 < 10 counter drop
    }
}"
E2E_KCP_ONLY=1
start a
start b
wait_linked a b
measure "kcp link, 20 ms each way and 10 % datagram loss on b's link"

stop a
stop b
in_bridge nft flush ruleset
bridge_nft "
table bridge e2e {
    chain forward {
        type filter hook forward priority 0; policy accept;
        iifname \"t-b\" meta protocol ip numgen random mod 100 < 10 counter drop
        oifname \"t-b\" meta protocol ip numgen random mod 100 < 10 counter drop
    }
}"
E2E_KCP_ONLY=
start a
start b
wait_linked a b
measure "tcp link, 20 ms each way and 10 % packet loss on b's link"
