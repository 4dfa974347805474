# Shared pieces of the multi-host checks, sourced by scripts/e2e before each
# case file. A case builds its own hosts and everything it builds goes away
# when it ends, however it ends; nothing carries over from one case to the
# next.
#
# A host is a network namespace with one interface, eth0, on a bridge that
# lives in a namespace of its own (no address, no uplink), plus its own Xvfb
# display and its own HOME, XDG_* and TMPDIR directories, and no session bus
# (so no secret store: a stored password stays in the settings file). Names
# and ports are never guessed: addresses are 10.79.N.x only inside these
# namespaces.
#
# Provided to case files:
#   hosts NAME...            hosts on 10.79.0.0/24, the first gets .1, the next .2, ...
#   host NAME ADDR/PREFIX    one host with the given address (another subnet: add
#                            routes yourself with `in_ns NAME ip route add ...`)
#   addr NAME                the host's address
#   in_ns NAME CMD...        run a command in the host's namespace (no display, no HOME)
#   run_on NAME CMD...       the same with the host's display, HOME, XDG_* and TMPDIR
#   conf NAME KEY=VALUE...   write the program's settings file of the host (top-level
#                            keys, values in the settings file's own syntax); before start
#   start NAME [ARGS...]     start velmor on the host and wait until it watches the
#                            clipboard; a second start after `stop` gets a fresh log
#                            and, as the program does at every start, a new identity
#   stop NAME                end velmor on the host and wait for it
#   log NAME                 path of the host's current velmor log
#   linked NAME...           true when every pair of the named hosts is linked (see below)
#   wait_linked NAME...      waits for that, fails the case after a while
#   links_made NAME          how many link handshakes the host's velmor completed
#   copy NAME TEXT           put TEXT on the host's X clipboard with xclip
#   copy_as NAME MIME FILE   put FILE's bytes on it offered as MIME
#   clip NAME [TARGET]       print the host's clipboard (as TARGET)
#   clip_is NAME TEXT        the host's clipboard holds exactly TEXT
#   clip_offers NAME TARGET  the host's clipboard offers TARGET
#   waitfor SECS CMD...      retry CMD every 0.1 s until it succeeds; false after SECS
#   in_log NAME TEXT         the host's current log holds the fixed string TEXT
#   wait_log SECS NAME TEXT  waitfor + in_log, fails the case with the message
#   wait_watching NAME       after velmor wrote a received item to the host's clipboard,
#                            wait until it watches the clipboard again (a copy made in
#                            the 100 ms before is missed by design)
#   histories MIME FROM TO...  the last MIME item received on the first TO is in
#                            every TO's history once as received and in FROM's once
#                            as sent (the history's log lines name items by time)
#   bridge_nft RULESET       load an nftables ruleset into the bridge's namespace
#                            (bridge family: filters every frame between hosts)
#   in_bridge CMD...         run a command in the bridge's namespace
#   needs_cache_dir NAME     skip the case unless the host's velmor applied the cache
#                            directory of its settings file (it logs it)
#   big_file_setup           settings for a big transfer: every host receives into
#                            $case_dir/cache-NAME and sends files of any size; call
#                            before starting the hosts
#   big_file_send FROM TO SECS  copy a 200 MiB file of random bytes on FROM; it must
#                            arrive intact in TO's cache within SECS seconds
#   spawn NAME FILE CMD...   run CMD in the background on the host (as run_on), its
#                            output in FILE; it ends with the case
#   delay_link NAME MS       hold every frame to and from the host MS milliseconds
#                            (tests/e2e/frame_relay between its link and a tap on the
#                            bridge, named t-NAME for nft rules)
#   step MESSAGE             report progress
#   fail MESSAGE             fail the case, showing the tail of every host's log
#   skip MESSAGE             end the case as skipped (exit 77)
# Variables: $case_dir (scratch directory of the case, removed at the end),
# $velmor and $tree (the build tree), $case_name.

e2e_tag=${E2E_TAG:?}-$case_index
declare -A e2e_addr=() e2e_display=() e2e_pid=() e2e_gen=() e2e_mark=()
e2e_hosts=()
e2e_next=1
e2e_bridge=

e2e_cleanup() {
    local h n pid ns e2e_namespaces
    # Whatever is already gone stays gone: nothing here fails the case.
    trap - ERR
    set +e
    disown -a
    for h in "${e2e_hosts[@]}"; do
        pid=${e2e_pid[$h]:-}
        [ -n "$pid" ] && kill "$pid" 2>/dev/null
    done
    # Every namespace of the case, the bridge's too (a frame relay runs
    # there), also one made in a subshell the arrays never heard of. A
    # namespace that still holds a process outlives its name, and so does
    # the process.
    # Again while any is left: a process caught forking (xclip does) has a
    # child the first listing missed.
    e2e_namespaces=$(ip netns list 2>/dev/null | awk -v tag="$e2e_tag-" 'index($1, tag) == 1 { print $1 }')
    for n in 1 2 3 4 5; do
        pid=$(for ns in $e2e_namespaces; do ip netns pids "$ns" 2>/dev/null; done)
        [ -n "$pid" ] || break
        echo "$pid" | xargs -r kill -9 2>/dev/null
        sleep 0.1
    done
    if [ -f "$case_dir/pids" ]; then
        while read -r pid; do kill "$pid" 2>/dev/null; done < "$case_dir/pids"
    fi
    wait 2>/dev/null
    for ns in $e2e_namespaces; do ip netns del "$ns" 2>/dev/null; done
    # An X server stopped twice over (Ctrl-C reaches it as well) can leave its
    # socket; without its lock file no server holds the display.
    for h in "${e2e_hosts[@]}"; do
        n=${e2e_display[$h]:-}; n=${n#:}
        [ -n "$n" ] && [ ! -e "/tmp/.X$n-lock" ] && rm -f "/tmp/.X11-unix/X$n"
    done
    rm -rf "$case_dir"
    return 0
}
trap 'e2e_cleanup' EXIT
trap 'fail "command \"$BASH_COMMAND\" (${BASH_SOURCE[0]##*/}:$LINENO) returned $?"' ERR
trap 'exit 143' TERM
trap 'exit 130' INT

step() { echo "e2e: $case_name: $*"; }

fail() {
    local h
    trap - ERR
    echo "e2e: $case_name: FAILED: $*"
    for h in "${e2e_hosts[@]}"; do
        echo "--- velmor on host $h (${e2e_addr[$h]}):"
        grep -v 'send to broadcast address:' "$(log "$h")" 2>/dev/null | tail -n 40
    done
    exit 1
}

skip() { echo "e2e: $case_name: SKIPPED: $*"; exit 77; }

waitfor() {
    local limit=$1; shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

e2e_make_bridge() {
    [ -n "$e2e_bridge" ] && return 0
    e2e_bridge=$e2e_tag-br
    ip netns add "$e2e_bridge"
    ip -n "$e2e_bridge" link add br0 type bridge
    ip -n "$e2e_bridge" link set br0 up
}

host() {  # name addr/prefix
    local h=$1 cidr=$2 ns=$e2e_tag-$1 home=$case_dir/home-$1
    e2e_make_bridge
    ip netns add "$ns"
    ip -n "$e2e_bridge" link add "v-$h" type veth peer name eth0 netns "$ns"
    ip -n "$e2e_bridge" link set "v-$h" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$cidr" brd + dev eth0
    ip -n "$ns" link set eth0 up
    # Broadcasts leave by eth0 as on a LAN; anything off the subnet fails at once.
    ip -n "$ns" route add 255.255.255.255/32 dev eth0
    ip -n "$ns" route add 224.0.0.0/4 dev eth0
    mkdir -p "$home"/{config,data,cache,tmp}
    install -d -m 0700 "$home/run"
    Xvfb -displayfd 1 -nolisten tcp -noreset -screen 0 1280x800x24 > "$case_dir/$h.display" 2>/dev/null &
    echo $! >> "$case_dir/pids"
    waitfor 30 test -s "$case_dir/$h.display" || fail "Xvfb for $h did not start"
    e2e_display[$h]=":$(head -n1 "$case_dir/$h.display")"
    e2e_addr[$h]=${cidr%/*}
    e2e_gen[$h]=0
    e2e_hosts+=("$h")
}

hosts() {
    local h
    for h in "$@"; do
        host "$h" "10.79.0.$e2e_next/24"
        e2e_next=$((e2e_next + 1))
    done
}

addr() { echo "${e2e_addr[$1]}"; }

in_ns() { local h=$1; shift; ip netns exec "$e2e_tag-$h" "$@"; }

e2e_env() {  # host: the command prefix of run_on in e2e_cmd
    local home=$case_dir/home-$1
    e2e_cmd=(ip netns exec "$e2e_tag-$1" env DISPLAY="${e2e_display[$1]}" HOME="$home" XDG_CONFIG_HOME="$home/config"
             XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp"
             DBUS_SESSION_BUS_ADDRESS="unix:path=$home/run/no-bus")
}

run_on() {
    local h=$1; shift
    e2e_env "$h"
    "${e2e_cmd[@]}" "$@"
}

conf() {
    local h=$1; shift
    local file=$case_dir/home-$h/config/Dastrin/Velmor.conf
    mkdir -p "${file%/*}"
    { echo "[General]"; printf '%s\n' "$@"; } > "$file"
}

log() { echo "$case_dir/$1.log.${e2e_gen[$1]}"; }

in_log() { grep -qF -- "$2" "$(log "$1")" 2>/dev/null; }

wait_log() {  # secs host text
    waitfor "$1" in_log "$2" "$3" || fail "host $2 did not log: $3"
}

start() {
    local h=$1; shift
    [ -z "${e2e_pid[$h]:-}" ] || fail "velmor already runs on $h"
    e2e_gen[$h]=$((e2e_gen[$h] + 1))
    e2e_mark[$h]=0
    e2e_env "$h"
    # A simple command, so that $! is the program itself (ip and env exec it).
    "${e2e_cmd[@]}" QT_QPA_PLATFORM=xcb QT_LOGGING_RULES="default.debug=true;velmor.*.debug=true" \
        "$velmor" -m "$@" > "$(log "$h")" 2>&1 &
    e2e_pid[$h]=$!
    waitfor 60 in_log "$h" "velmor is watching the clipboard." || fail "velmor on $h did not start"
}

stop() {
    local h=$1 pid=${e2e_pid[$1]:-}
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    e2e_pid[$h]=
    # Links to this host that the others logged so far are gone.
    local o
    for o in "${e2e_hosts[@]}"; do
        [ -n "${e2e_pid[$o]:-}" ] && e2e_mark[$o]=$(wc -l < "$(log "$o")")
    done
    return 0
}

# Two hosts are linked when each logged a link handshake naming the other's
# address (since the other last stopped) followed by a completed one, neither
# has a handshake in progress, and, unless TCP is blocked (E2E_KCP_ONLY), an
# established TCP connection on port 7951 joins them.
e2e_pending() {  # host: handshakes begun and not yet ended
    local f begun ended
    f=$(log "$1")
    begun=$(grep -c 'got kcp peer:' "$f")
    ended=$(grep -c 'got rpc peer' "$f")
    [ "$begun" -ne "$ended" ]
}

e2e_handshake_with() {  # host other
    awk -v mark="${e2e_mark[$1]:-0}" -v at="://${e2e_addr[$2]}:" '
        NR > mark && /got kcp peer:/ && index($0, at) { seen = 1 }
        seen && /got rpc peer: true/ { ok = 1 }
        END { exit !ok }' "$(log "$1")"
}

e2e_tcp_between() {  # host other
    in_ns "$1" ss -Htn state established dst "${e2e_addr[$2]}" 2>/dev/null | grep -q ':7951\b'
}

links_made() { grep -c 'got rpc peer: true' "$(log "$1")" || true; }

linked() {
    local h o
    for h in "$@"; do
        e2e_pending "$h" && return 1
        for o in "$@"; do
            [ "$o" = "$h" ] && continue
            e2e_handshake_with "$h" "$o" || return 1
            [ -n "${E2E_KCP_ONLY:-}" ] || e2e_tcp_between "$h" "$o" || return 1
        done
    done
}

wait_linked() {
    waitfor "${E2E_LINK_SECS:-60}" linked "$@" || fail "hosts $* did not link"
}

copy() {
    # xclip's child keeps the selection; its output is never captured.
    printf '%s' "$2" | run_on "$1" xclip -selection clipboard -i > /dev/null 2>&1
}

copy_as() {
    run_on "$1" xclip -selection clipboard -t "$2" -i "$3" > /dev/null 2>&1
}

clip() {
    run_on "$1" timeout 5 xclip -selection clipboard -o ${2:+-t "$2"} 2>/dev/null
}

clip_is() { [ "$(clip "$1")" = "$2" ]; }

clip_offers() { clip "$1" TARGETS | grep -qxF -- "$2"; }

e2e_history_count() {  # host direction mime time
    grep -cF -- "history: $2 $3 $4" "$(log "$1")"
}

e2e_history_has() { [ "$(e2e_history_count "$@")" -ge 1 ]; }

e2e_watching() {
    local f
    f=$(log "$1")
    [ "$(grep -c 'watching the clipboard again.' "$f")" -ge "$(grep -c 'history: received' "$f")" ]
}

wait_watching() {
    local h
    for h in "$@"; do
        waitfor 30 e2e_watching "$h" || fail "$h did not watch its clipboard again"
    done
}

histories() {
    local mime=$1 from=$2 h t n; shift 2
    t=$(grep -F "history: received $mime " "$(log "$1")" | tail -n1 | awk '{print $NF}')
    [ -n "$t" ] || fail "no $mime item in the history of $1"
    for h in "$from" "$@"; do
        local dir=received
        [ "$h" = "$from" ] && dir=sent
        waitfor 30 e2e_history_has "$h" $dir "$mime" "$t" || fail "the $mime item of $t is not in $h's history"
        n=$(e2e_history_count "$h" $dir "$mime" "$t")
        [ "$n" -eq 1 ] || fail "the $mime item of $t is $n times in $h's history"
    done
}

in_bridge() { e2e_make_bridge; ip netns exec "$e2e_bridge" "$@"; }

needs_cache_dir() {
    in_log "$1" 'files are received in: "/' \
        || skip "velmor on $1 did not apply the cache directory of its settings file (settings are not loaded at start yet)"
}

big_file_setup() {
    local h
    for h in "${e2e_hosts[@]}"; do
        mkdir -p "$case_dir/cache-$h"
        conf "$h" "cache_dir=$case_dir/cache-$h" "send_files=true" "only_send_small_files=false"
    done
}

big_file_send() {  # from to secs
    local from=$1 to=$2 secs=$3 file=$case_dir/big-$1.bin got begin
    head -c $((200 * 1024 * 1024)) /dev/urandom > "$file"
    printf 'file://%s\r\n' "$file" > "$case_dir/big.uris"
    begin=$SECONDS
    copy_as "$from" text/uri-list "$case_dir/big.uris"
    wait_log 30 "$from" "outgoing item: application/octet-stream, paths: 1"
    waitfor "$secs" e2e_history_has "$to" received application/octet-stream "" \
        || fail "the 200 MiB file did not reach $to within $secs s ($(du -sb "$case_dir/cache-$to" | cut -f1) bytes came)"
    histories application/octet-stream "$from" "$to"
    got=("$case_dir/cache-$to"/*/big-"$from".bin)
    [ ${#got[@]} -eq 1 ] || fail "the 200 MiB file is ${#got[@]} times in $to's cache"
    local sent received
    sent=$(sha256sum < "$file" | cut -d' ' -f1)
    received=$(sha256sum < "$got" | cut -d' ' -f1)
    [ "$sent" = "$received" ] || fail "the 200 MiB file arrived different: sha256 $received, sent $sent"
    step "200 MiB intact in $to's cache after $((SECONDS - begin)) s (sha256 ${sent:0:16}...)"
}

spawn() {
    local h=$1 out=$2; shift 2
    e2e_env "$h"
    "${e2e_cmd[@]}" "$@" > "$out" 2>&1 &
    echo $! >> "$case_dir/pids"
}

delay_link() {
    local h=$1 ms=$2 relay=$tree/tests/e2e_frame_relay
    [ -x "$relay" ] || fail "$relay is not built"
    # Frames must leave the host whole and with their checksums: a packet
    # socket takes them as the interface holds them.
    in_ns "$h" ethtool -K eth0 tx off tso off gso off > /dev/null 2>&1 || fail "ethtool could not set $h's eth0"
    in_bridge ethtool -K "v-$h" gro off > /dev/null 2>&1
    in_bridge ip link set "v-$h" nomaster
    in_bridge ip link set "v-$h" promisc on
    # A simple command, so that $! is the relay itself.
    ip netns exec "$e2e_bridge" "$relay" "v-$h" "t-$h" "$ms" > "$case_dir/relay-$h" 2>&1 &
    echo $! >> "$case_dir/pids"
    waitfor 30 grep -qs relaying "$case_dir/relay-$h" || fail "the frame relay for $h did not start"
    in_bridge ip link set "t-$h" master br0 up
}

bridge_nft() {
    e2e_make_bridge
    printf '%s\n' "$1" | ip netns exec "$e2e_bridge" nft -f - || fail "nft refused the ruleset"
}
