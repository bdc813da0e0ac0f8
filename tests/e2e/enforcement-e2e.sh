#!/usr/bin/env bash
# End-to-end test that nothing slips past a verdict: packets of a held flow beyond the cap do
# not reach the peer, a dropped outbound connection fails at once for its program while a
# dropped inbound one stays silent, IPv6 loopback is exempt as IPv4 loopback is, and the
# sockets of IPv6 link-local flows are found. Prints the held-packet cap's figures under a
# burst. Needs root; runs in namespaces of its own (see e2e-lib.sh).
#
# usage: enforcement-e2e.sh BUILD_DIR
set -uo pipefail

BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [[ $EUID -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 77
fi
TAG=vnx$$
QUEUE=$((5600 + $$ % 200))
source "$HERE/e2e-lib.sh"

ULA_A=fd00:200::1
ULA_B=fd00:200::2
LINK_A=fe80::a
LINK_B=fe80::b
HELD_CAP=32
QUEUE_LENGTH=4096
FIGURES=()

makeTopology
inA ip addr add "$ULA_A/64" dev "${TAG}x" nodad
inB ip addr add "$ULA_B/64" dev "${TAG}y" nodad
inA ip addr add "$LINK_A/64" dev "${TAG}x" nodad
inB ip addr add "$LINK_B/64" dev "${TAG}y" nodad
writeBundle 30

probeA() { inA "${AS_NOBODY[@]}" "$PYTHON" "$HERE/probe.py" "$@"; }
probeB() { inB "$PYTHON" "$HERE/probe.py" "$@"; }
# EXPECTED SECONDS probe...: the probe's outcome is EXPECTED, seen in less than SECONDS.
outcome() {
    local expected=$1 limit=$2
    shift 2
    local line what seconds
    line=$("$@")
    read -r what seconds <<<"$line"
    echo "    saw: $line"
    [[ $what == "$expected" ]] && awk -v s="$seconds" -v l="$limit" 'BEGIN { exit !(s < l) }'
}
# NAMESPACE PORT COUNT_FILE [wrapper]: a UDP sink counting what it receives.
sink() {
    local namespace=$1 port=$2 file=$3
    shift 3
    ip netns exec "$namespace" "$@" "$PYTHON" "$HERE/probe.py" sink "$port" "$file" &
    PIDS+=($!)
}
# The sinks count from their start: a check takes the count it began with as its base.
received() { [[ -e $1 ]] && cat "$1" || echo 0; }
receivedIs() { [[ $(received "$1") -eq $(($2 + $3)) ]]; }  # FILE BASE COUNT
serve() {  # NAMESPACE PORT [wrapper]: HTTP on every IPv4 and IPv6 address
    local namespace=$1 port=$2
    shift 2
    ip netns exec "$namespace" "$@" "$PYTHON" -m http.server --directory "$WORK/www" \
        --bind :: "$port" >/dev/null 2>&1 &
    PIDS+=($!)
}
udpListening() { ip netns exec "$1" ss -Huln "sport = :$2" | grep -q .; }

serve "$NSB" 8080
serve "$NSA" 9090 "${AS_NOBODY[@]}"
serve "$NSA" 9191 "${AS_NOBODY[@]}"
SINK_B=$WORK/sink-b
SINK_A=$WORK/sink-a
sink "$NSB" 7000 "$SINK_B"
sink "$NSA" 7001 "$SINK_A" "${AS_NOBODY[@]}"
waitFor 100 listening "$NSB" 8080 && waitFor 100 listening "$NSA" 9090 &&
    waitFor 100 listening "$NSA" 9191 && waitFor 100 udpListening "$NSB" 7000 &&
    waitFor 100 udpListening "$NSA" 7001 || { echo "no server"; exit 1; }

startExtension

# --- the held-packet cap -------------------------------------------------------------------

# The numbers of queue QUEUE in namespace A: "held dropped" (packets waiting for a verdict,
# packets the kernel dropped because the queue was full).
queueNumbers() {
    inA awk -v q="$QUEUE" '$1 == q { print $3, $6 }' /proc/net/netfilter/nfnetlink_queue
}
# Samples the queue until the prompt is answered (at most 15 s); prints the largest number of
# packets in it.
sampleQueueUntilAnswered() {
    local most=0 held dropped i
    for ((i = 0; i < 750; i++)); do
        [[ -s $WORK/answered ]] && break
        read -r held dropped <<<"$(queueNumbers)"
        ((${held:-0} > most)) && most=$held
        sleep 0.02
    done
    echo "$most"
}

echo "== packets of a held flow beyond the cap"
NO_LAN='"options": {"lan": false}'
for count in 50 1000; do
    base=$(received "$SINK_B")
    watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer allow --delay 4 --narrow
    read -r _ droppedBefore <<<"$(queueNumbers)"
    sampleQueueUntilAnswered >"$WORK/most-held" &
    SAMPLER=$!
    PIDS+=("$SAMPLER")
    probeA send "$ADDRESS_B" 7000 "$count"
    beforeAnswer=$(($(received "$SINK_B") - base))
    read -r heldNow _ <<<"$(queueNumbers)"
    check "$count datagrams: none reaches the peer while the flow is held" test "$beforeAnswer" -eq 0
    check "$count datagrams: the cap's worth waits in the queue ($heldNow)" test "$heldNow" -eq $HELD_CAP
    wait "$SAMPLER"
    mostHeld=$(cat "$WORK/most-held")
    read -r _ droppedAfter <<<"$(queueNumbers)"
    # While the reader catches up with a burst, packets it has not read yet wait too.
    check "$count datagrams: the queue stayed far from its length ($mostHeld)" \
        test "$mostHeld" -lt $((QUEUE_LENGTH / 2))
    check "$count datagrams: the queue never overflowed" test "$droppedAfter" -eq "$droppedBefore"
    check "$count datagrams: the answer passes exactly the held ones" \
        waitFor 50 receivedIs "$SINK_B" "$base" $HELD_CAP
    sleep 0.5
    FIGURES+=("$count-datagram burst, prompt answered after 4 s: $HELD_CAP held once read, $mostHeld in the queue at most, $beforeAnswer at the peer before the answer, $(($(received "$SINK_B") - base)) after it; queue overflows: $((droppedAfter - droppedBefore))")
    stopWatching
done

# --- dropped flows -------------------------------------------------------------------------

echo "== dropped flows: outbound fails at once, inbound stays silent"
push '{"filterOutbound": true, "filterInbound": true, '"$NO_LAN"',
       "outbound": [{"path": "'"$PYTHON"'", "action": "BLOCK"}],
       "inbound": [{"serviceName": ["blocked"], "remoteAddress": ["any"],
                    "localPorts": ["9090", "7001"]}]}'
baseA=$(received "$SINK_A")
baseB=$(received "$SINK_B")
for pair in "$ADDRESS_A $ADDRESS_B" "$ULA_A $ULA_B"; do
    read -r local remote <<<"$pair"
    check "TCP connect to $remote is refused at once" outcome ECONNREFUSED 1 probeA tcp "$remote" 8080 4
    check "connected UDP to $remote is refused at once" outcome ECONNREFUSED 1 probeA udp "$remote" 7000 4
    # No ICMP error reaches an unconnected UDP socket: the socket is aborted instead.
    check "sendto UDP to $remote fails at once" outcome ECONNABORTED 1 probeA udp "$remote" 7000 4 --unconnected
    check "the peer $remote gets silence for a TCP connect" outcome timeout 3 probeB tcp "$local" 9090 2
    check "the peer $remote gets silence for a datagram" outcome timeout 3 probeB udp "$local" 7001 2
done
check "no dropped datagram reached B" receivedIs "$SINK_B" "$baseB" 0
check "no dropped datagram reached A" receivedIs "$SINK_A" "$baseA" 0

echo "== a held outbound flow denied by the user fails at once"
for remote in "$ADDRESS_B" "$ULA_B"; do
    watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer deny --delay 1 --narrow
    check "TCP to $remote: refused when the answer comes" outcome ECONNREFUSED 3 probeA tcp "$remote" 8080 8
    stopWatching
done

# --- loopback and link-local ---------------------------------------------------------------

echo "== loopback is exempt over IPv4 and IPv6"
push '{"filterOutbound": true, "filterInbound": true, '"$NO_LAN"',
       "outbound": [{"path": "'"$PYTHON"'", "action": "BLOCK"}],
       "inbound": [{"serviceName": ["blocked"], "remoteAddress": ["any"], "localPorts": ["9191"]}]}'
for address in 127.0.0.1 ::1; do
    check "a blocked program reaches $address" outcome connected 3 probeA tcp "$address" 9191 3
done

echo "== IPv6 link-local flows are traced to their program"
LINK_B_SCOPED="$LINK_B%${TAG}x"
watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer deny --delay 0.5 --narrow
check "TCP to $LINK_B_SCOPED is asked about and denied" \
    outcome ECONNREFUSED 3 probeA tcp "$LINK_B_SCOPED" 8080 4
check "UDP to $LINK_B_SCOPED is asked about and denied" \
    outcome ECONNREFUSED 3 probeA udp "$LINK_B_SCOPED" 7000 4
promptIs() {  # N PROTOCOL: prompt N names python as nobody, outbound, the scoped remote address
    "$PYTHON" - "$WORK/prompts" "$@" "$PYTHON" "$LINK_B_SCOPED" <<'EOF'
import json, sys
prompts, index, protocol, python, remote = sys.argv[1:]
prompt = json.loads(open(prompts).readlines()[int(index)])
expected = [python, "65534", None, "2", remote]
seen = [None if field is None else str(field) for field in prompt[:5]]
if seen != expected or prompt[7] != protocol:
    sys.exit(f"prompt {prompt} is not {expected} {protocol}")
EOF
}
check "the TCP prompt names the program and the scoped address" promptIs 0 tcp
check "the UDP prompt names the program and the scoped address" promptIs 1 udp
stopWatching

echo "== stop"
check "SIGTERM ends the extension with status 0" stopExtension TERM
check "SIGTERM leaves no rule behind" noChainsLeft

for line in "${FIGURES[@]}"; do echo "figure: $line"; done
if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed; the extension's log:"
    cat "$WORK/extension.log"
    exit 1
fi
echo "all checks passed"
