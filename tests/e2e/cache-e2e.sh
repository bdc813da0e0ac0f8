#!/usr/bin/env bash
# End-to-end test of the kernel's verdict cache and of fail-closed mode. Namespace A holds the
# extension and its clients, B the servers. With the kernel's programs and with --no-bpf:
# connections after a process's first to a destination skip the queue (or, without them, all
# take it), allowed and refused as the rules say; a stream of connections races rule flips from
# allow to block, and none that began after the flip was acknowledged gets through; an entry
# ends when its unit's responsible application exits. Fail-closed (asked for with
# --fail-closed, and without the programs by the bundle's Info.plist): after kill -9 a
# destination the cache allows still passes (with the programs), loopback passes, everything
# else is dropped; --remove-fail-closed undoes it; a clean stop leaves nothing. Needs root. The
# extension runs in a mount namespace of the test's own with a bpf file system of its own
# (where it pins its programs), kept by a holder process. Everything it creates (namespaces,
# processes, a scratch cgroup, a scratch directory) is removed on exit, whatever the outcome;
# the host's own namespaces and its netfilter rules are never touched.
#
# usage: [MODES="bpf no-bpf"] cache-e2e.sh BUILD_DIR
set -uo pipefail

BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [[ $EUID -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 77
fi
TAG=vnc$$
QUEUE=$((6200 + $$ % 100))
source "$HERE/e2e-lib.sh"
SERVER=$BUILD/tests/e2e/varnel_netbench
CLIENT=("$PYTHON" "$HERE/cache_client.py")
PINS=/sys/fs/bpf/varnel-q$QUEUE

makeTopology
writeBundle 30
# Room for the racing clients' closed ports, which wait in TIME_WAIT (A's own setting).
inA sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
unshare --mount --propagation private sleep 900 &
HOLDER=$!
PIDS+=("$HOLDER")
ownMounts() { [[ $(readlink "/proc/$HOLDER/ns/mnt") != "$(readlink /proc/self/ns/mnt)" ]]; }
waitFor 50 ownMounts ||
    { echo "no mount namespace"; exit 1; }
inMounts() { nsenter --mount="/proc/$HOLDER/ns/mnt" "$@"; }
inMounts mount -t bpf bpf /sys/fs/bpf || { echo "cannot mount a bpf file system"; exit 1; }
EXTENSION_IN_A=(nsenter --mount="/proc/$HOLDER/ns/mnt" --net="/run/netns/$NSA")

for port in 8080 8081 8082; do
    inB "$SERVER" serve "$port" &
    PIDS+=($!)
done
inA "$SERVER" serve 9000 &
PIDS+=($!)
waitFor 100 listening "$NSB" 8080 && waitFor 100 listening "$NSB" 8081 &&
    waitFor 100 listening "$NSB" 8082 && waitFor 100 listening "$NSA" 9000 ||
    { echo "no server"; exit 1; }

rules() {  # ACTION for port 8080 (8081 is always blocked)
    printf '%s' '{"filterOutbound": true, "options": {"lan": false, "root": false},
        "outbound": [{"path": "'"$PYTHON"'", "remotePort": "8080", "action": "'"$1"'"},
                     {"path": "'"$PYTHON"'", "remotePort": "8081", "action": "BLOCK"}]}'
}
# Packets that the outbound chain sent to the queue so far.
queued() {
    inA iptables -w -t mangle -L VARNEL_OUT -v -x -n 2>/dev/null |
        awk '/NFQUEUE/ && $7 != "lo" { sum += $1 } END { print sum + 0 }'
}
logHas() { grep -qF -- "$1" "$WORK/extension.log"; }
pinsLeft() { inMounts test -e "$PINS"; }
noPinsLeft() { ! pinsLeft; }
now() { "$PYTHON" -c 'import time; print(time.monotonic_ns())'; }

# N PORT EXPECTED_OK MAX_QUEUED [MIN_QUEUED [HOST [MARK]]]: N connections from one process to
# HOST (B's address); EXPECTED_OK of them pass, and MIN_QUEUED to MAX_QUEUED packets reach the
# queue meanwhile.
connections() {
    local count=$1 port=$2 expected=$3 maxQueued=$4 minQueued=${5:-0} host=${6:-$ADDRESS_B}
    local before result delta
    before=$(queued)
    result=$(inA "${CLIENT[@]}" count "$host" "$port" "$count" ${7:+"$7"})
    delta=$(($(queued) - before))
    echo "   $count to $host $port${7:+ with mark $7}: $result, $delta queued"
    [[ $result == "ok $expected "* ]] && ((delta <= maxQueued && delta >= minQueued))
}
refusedAtOnce() {  # the failures of `count` were refusals, each within half a second
    local result
    result=$(inA "${CLIENT[@]}" count "$ADDRESS_B" "$1" 10)
    echo "   $result"
    [[ $result == "ok 0 refused 10 timeout 0 "* ]] &&
        awk -v s="${result##* }" 'BEGIN { exit !(s < 0.5) }'
}

passedAtLeast() { (($(grep -c ' ok$' "$2") >= $1)); }
# ROUNDS: a client connects to 8080 in a loop while the rules flip from allow to block. After
# each flip is acknowledged (the push returns), no connection that began later may pass.
raceFlips() {
    local round out stop flipped late
    for ((round = 1; round <= $1; round++)); do
        push "$(rules PASS)"
        out=$WORK/race-$round
        stop=$WORK/stop-$round
        : >"$out"
        rm -f "$stop"
        inA "${CLIENT[@]}" race "$ADDRESS_B" 8080 "$stop" "$out" &
        local client=$!
        PIDS+=("$client")
        waitFor 300 passedAtLeast 100 "$out" || {
            echo "   round $round: the client does not get through:" \
                "$(cut -d' ' -f2 "$out" | sort | uniq -c | tr '\n' ' ')"
            touch "$stop"
            return 1
        }
        push "$(rules BLOCK)"
        flipped=$(now)
        sleep 0.5
        touch "$stop"
        wait "$client"
        late=$(awk -v t="$flipped" '$1 > t && $2 == "ok"' "$out" | wc -l)
        echo "   round $round: $(wc -l <"$out") connections," \
            "$(awk -v t="$flipped" '$1 > t' "$out" | wc -l) after the flip, $late of them passed"
        ((late == 0)) || {
            awk -v t="$flipped" '$1 > t && $2 == "ok" { printf "   passed %.3f ms after the flip\n", ($1 - t) / 1e6 }' "$out"
            return 1
        }
    done
}

# A unit's responsible application is its oldest process: while LEADER (a copy of the
# interpreter) leads the unit, the client's connections to 8080 answer to LEADER's rule and
# pass, from the cache after the first; once LEADER exits, the client is its own responsible
# application, and python3's rule refuses it: the cache must not answer with the old entry.
CGROUP2=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
SLICE=$CGROUP2/system.slice
UNIT=$SLICE/varnel-$TAG.scope
removeUnit() {
    [[ -d $UNIT ]] && rmdir "$UNIT"
    [[ -n ${CREATED_SLICE:-} ]] && rmdir "$SLICE"
}
trap 'cleanup; removeUnit' EXIT
LEADER=$WORK/bin/python-leader
mkdir -p "$WORK/bin" "$WORK/steps"
chmod 755 "$WORK/bin"
cp "$PYTHON" "$LEADER"
inUnit() { sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$UNIT" "$@"; }
step() {  # N: lets the stepping client make its N-th connection and prints its result
    touch "$WORK/steps/go-$1"
    waitFor 100 test -e "$WORK/steps/result-$1" && cat "$WORK/steps/result-$1"
}
leaderChange() {
    [[ -n $CGROUP2 ]] || { echo "   skipped: no cgroup2 hierarchy is mounted"; return 0; }
    [[ -d $SLICE ]] || { mkdir "$SLICE" && CREATED_SLICE=1; }
    mkdir "$UNIT" || { echo "   cannot make $UNIT"; return 1; }
    "$LEADER" -c 'import time; time.sleep(120)' &
    local leader=$! client before first second third
    PIDS+=("$leader")
    echo "$leader" >"$UNIT/cgroup.procs" || return 1
    push '{"filterOutbound": true, "options": {"lan": false, "root": false},
        "outbound": [{"path": "'"$LEADER"'", "remotePort": "8080", "action": "PASS"},
                     {"path": "'"$PYTHON"'", "remotePort": "8080", "action": "BLOCK"}]}'
    inUnit ip netns exec "$NSA" "${CLIENT[@]}" steps "$ADDRESS_B" 8080 "$WORK/steps" 3 &
    client=$!
    PIDS+=("$client")
    first=$(step 1)
    before=$(queued)
    second=$(step 2)
    local hits=$(($(queued) - before))
    kill "$leader"
    wait "$leader" 2>/dev/null
    third=$(step 3)
    wait "$client"
    echo "   leader alive: $first, then $second ($hits queued); leader gone: $third"
    [[ $first == ok && $second == ok && $hits == 0 && $third == refused ]]
}

for mode in ${MODES:-bpf no-bpf}; do
    echo "== $mode: the cache"
    EXTENSION_ARGS=()
    [[ $mode == no-bpf ]] && EXTENSION_ARGS=(--no-bpf)
    : >"$WORK/extension.log"
    startExtension
    if [[ $mode == bpf ]]; then
        check "bpf: the kernel's programs are on" logHas "Kernel socket-owner tracking on"
    else
        check "no-bpf: one line says every connection is queued" test "$(grep -c \
            "Kernel socket-owner tracking unavailable (--no-bpf); finding socket owners through /proc, every new connection is queued" \
            "$WORK/extension.log")" -eq 1
    fi
    push "$(rules PASS)"
    if [[ $mode == bpf ]]; then
        check "bpf: of 30 allowed connections of one process only the first is queued" \
            connections 30 8080 30 1
        check "bpf: of 30 blocked connections only the first is queued" connections 30 8081 0 1
        # Its packets are IPv4: the entry recorded from them must be the key connect6 makes.
        check "bpf: IPv6 sockets connecting to the v4-mapped address: only the first is queued" \
            connections 30 8080 30 1 0 "::ffff:$ADDRESS_B"
        check "bpf: a socket that carries another mark is left alone: each is queued" \
            connections 30 8080 30 1000 30 "$ADDRESS_B" 0x1
    else
        check "no-bpf: 30 allowed connections are each queued" connections 30 8080 30 1000 30
        check "no-bpf: 30 blocked connections fail" connections 30 8081 0 1000
    fi
    check "$mode: blocked connections are refused at once" refusedAtOnce 8081
    check "$mode: no connection begun after a flip to block passes (8 rounds)" raceFlips 8
    if [[ $mode == bpf ]]; then
        check "bpf: a cached entry ends when its responsible application exits" leaderChange
    fi
    check "$mode: SIGTERM ends the extension with status 0" stopExtension TERM
    check "$mode: no rule is left behind" noChainsLeft
    check "$mode: no pinned program is left behind" noPinsLeft

    echo "== $mode: fail-closed"
    if [[ $mode == bpf ]]; then
        EXTENSION_ARGS+=(--fail-closed)
    else
        # The bundle's setting, instead of the option.
        sed -i 's|^</dict>$|    <key>VarnelFailClosed</key><true/>\n</dict>|' \
            "$BUNDLE/Contents/Info.plist"
    fi
    startExtension
    check "$mode: it says it is fail-closed" logHas "Fail-closed: while the extension is gone"
    push "$(rules PASS)"
    rm -f "$WORK/ready" "$WORK/go" "$WORK/held"
    inA "${CLIENT[@]}" hold "$ADDRESS_B" 8080 "$WORK/ready" "$WORK/go" "$WORK/held" \
        "$ADDRESS_B:8082" "127.0.0.1:9000" &
    HOLD=$!
    PIDS+=("$HOLD")
    waitFor 100 test -e "$WORK/ready" || { fail "the holding client starts"; exit 1; }
    check "$mode: the holding client's first connection passes" grep -qx ok "$WORK/ready"
    check "$mode, alive: a connection no rule concerns passes (nobody to ask)" \
        connections 1 8082 1 1000
    kill -KILL "$EXTENSION_PID"
    wait "$EXTENSION_PID" 2>/dev/null
    EXTENSION_PID=
    rm -f "$SOCKET"
    check "$mode, killed: the rules stay" chainsInstalled
    if [[ $mode == bpf ]]; then
        check "bpf, killed: the programs stay pinned" pinsLeft
    fi
    touch "$WORK/go"
    wait "$HOLD"
    cat "$WORK/held" | sed 's/^/   /'
    if [[ $mode == bpf ]]; then
        check "bpf, killed: the destination the cache allows still passes" \
            grep -qx "$ADDRESS_B:8080 ok" "$WORK/held"
    else
        check "no-bpf, killed: without the cache that destination is dropped too" \
            grep -qx "$ADDRESS_B:8080 timeout" "$WORK/held"
    fi
    check "$mode, killed: another destination is dropped" \
        grep -qx "$ADDRESS_B:8082 timeout" "$WORK/held"
    check "$mode, killed: loopback passes" grep -qx "127.0.0.1:9000 ok" "$WORK/held"
    check "$mode, killed: a new process's connection is dropped" connections 1 8080 0 1000
    check "$mode: --remove-fail-closed succeeds" \
        "${EXTENSION_IN_A[@]}" "$EXTENSION" --remove-fail-closed --queue "$QUEUE"
    check "$mode: ... and leaves no rule" noChainsLeft
    check "$mode: ... and no pinned program" noPinsLeft
    check "$mode: ... and connections pass again" connections 3 8082 3 0
    check "$mode: --remove-fail-closed with nothing to remove succeeds" \
        "${EXTENSION_IN_A[@]}" "$EXTENSION" --remove-fail-closed --queue "$QUEUE"

    startExtension
    push "$(rules PASS)"
    check "$mode, fail-closed: allowed connections pass while it runs" connections 5 8080 5 1000
    check "$mode, fail-closed: SIGTERM ends the extension with status 0" stopExtension TERM
    check "$mode, fail-closed: a clean stop leaves no rule" noChainsLeft
    check "$mode, fail-closed: ... and no pinned program" noPinsLeft
    check "$mode, fail-closed: ... and connections pass" connections 3 8082 3 0
    writeBundle 30
done

if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed; the extension's log:"
    cat "$WORK/extension.log"
    exit 1
fi
echo "all checks passed"
