#!/usr/bin/env bash
# End-to-end test of the netfilter flow source: VarnelExtension filters namespace A, whose
# clients and servers talk to namespace B over a veth pair; a stand-in main application
# (fake_app.py) sends the settings and answers prompts. Needs root. Everything it creates (the
# namespaces, the processes, a scratch directory) is removed on exit, whatever the outcome;
# the host's own namespace and its netfilter rules are never touched.
#
# usage: nfqueue-e2e.sh BUILD_DIR
set -uo pipefail

BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [[ $EUID -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 77
fi
TAG=vne$$
QUEUE=$((4250 + $$ % 500))
source "$HERE/e2e-lib.sh"

# --- clients -------------------------------------------------------------------------------

curlFromA() {  # PORT [curl options]: as nobody unless told otherwise
    local port=$1
    shift
    inA "${AS_NOBODY[@]}" "$CURL" -s -o /dev/null --connect-timeout 3 --max-time 6 "$@" \
        "http://$ADDRESS_B:$port/"
}
curlFromAAsRoot() {
    inA "$CURL" -s -o /dev/null --connect-timeout 3 --max-time 6 "http://$ADDRESS_B:$1/"
}
pythonFromA() {
    inA "${AS_NOBODY[@]}" "$PYTHON" -c "import socket,sys; socket.create_connection(('$ADDRESS_B', $1), timeout=${2:-3}).close()"
}
curlFromB() {  # PORT [curl options]
    local port=$1
    shift
    inB "$CURL" -s -o /dev/null --connect-timeout 2 --max-time 12 "$@" "http://$ADDRESS_A:$port/"
}

# --- topology ------------------------------------------------------------------------------

makeTopology
writeBundle 30

serve() {  # NAMESPACE PORT [wrapper]
    local namespace=$1 port=$2
    shift 2
    ip netns exec "$namespace" "$@" "$PYTHON" -m http.server --directory "$WORK/www" \
        --bind 0.0.0.0 "$port" >/dev/null 2>&1 &
    PIDS+=($!)
}
serve "$NSB" 8080
serve "$NSB" 53
serve "$NSA" 9090 "${AS_NOBODY[@]}"
serve "$NSA" 9091 "${AS_NOBODY[@]}"
serve "$NSA" 49200 "${AS_NOBODY[@]}"
for port in 8080 53; do waitFor 100 listening "$NSB" $port || { echo "no server"; exit 1; }; done
for port in 9090 9091 49200; do waitFor 100 listening "$NSA" $port || { echo "no server"; exit 1; }; done

# --- scenarios -----------------------------------------------------------------------------

startExtension

echo "== fresh start: both switches off"
check "outbound curl passes" curlFromA 8080
check "inbound connection passes" curlFromB 9090

echo "== outbound rules"
push '{"filterOutbound": true, "options": {"lan": false},
       "outbound": [{"path": "'"$CURL"'", "remotePort": "8080", "action": "BLOCK"},
                    {"path": "'"$PYTHON"'", "remotePort": "8080", "action": "PASS"}]}'
check "curl is blocked" fails curlFromA 8080
check "python3 passes to the same port" pythonFromA 8080
push '{"filterOutbound": true, "options": {"lan": false},
       "outbound": [{"path": "'"$CURL"'", "remotePort": "8080", "action": "PASS"}]}'
check "a PASS rule lets curl through" curlFromA 8080

echo "== outbound options"
BLOCK_CURL='"outbound": [{"path": "'"$CURL"'", "action": "BLOCK"}]'
push '{"filterOutbound": true, "options": {"lan": true}, '"$BLOCK_CURL"'}'
check "lan on: a LAN address passes despite the rule" curlFromA 8080
push '{"filterOutbound": true, "options": {"lan": false, "dns": true, "root": true}, '"$BLOCK_CURL"'}'
check "lan off: the rule applies" fails curlFromA 8080
check "dns on: port 53 passes despite the rule" curlFromA 53
check "root on: curl as root passes despite the rule" curlFromAAsRoot 8080
push '{"filterOutbound": true, "options": {"lan": false, "dns": false, "root": false}, '"$BLOCK_CURL"'}'
check "dns off: port 53 is blocked" fails curlFromA 53
check "root off: curl as root is blocked" fails curlFromAAsRoot 8080

echo "== inbound rules"
INBOUND='"inbound": [{"serviceName": ["blocked"], "remoteAddress": ["any"],
                      "localPorts": ["9090", "49200"], "socketProtocols": ["tcp"]},
                     {"serviceName": ["open"], "remoteAddress": ["any"], "localPorts": ["9091"],
                      "action": ["PASS"]}]'
push '{"filterInbound": true, '"$INBOUND"'}'
check "a blocked local port refuses B" fails curlFromB 9090
check "another local port accepts B" curlFromB 9091
check "dynports on: a dynamic port passes despite the rule" curlFromB 49200
push '{"filterInbound": true, "options": {"dynports": false}, '"$INBOUND"'}'
check "dynports off: the rule applies" fails curlFromB 49200

echo "== prompts"
# A SYN held in the queue is not retransmitted by the local stack, but B retransmits its own:
# the answer comes after 2.5 s, and its rule covers no port in use. Had a retransmitted SYN
# become a flow of its own, it would be asked about again. Prompts are asked one at a time, in
# order, so once the second connection's prompt is answered, any such extra prompt would have
# come before it.
watchPrompts '{"filterInbound": true}' --answer allow --delay 2.5 --narrow
check "a held inbound connection completes once allowed" curlFromB 9091 --connect-timeout 10
check "the next inbound connection is asked about too" curlFromB 9090 --connect-timeout 10
check "one prompt per connection despite retransmitted SYNs" test "$(promptCount)" -eq 2
# N FIELD...: prompt N's fields (path uid rpath direction remote localPort remotePort protocol
# isLAN) are the given ones; "*" stands for any decimal port.
promptIs() {
    "$PYTHON" - "$WORK/prompts" "$@" <<'EOF'
import json, sys
prompt = json.loads(open(sys.argv[1]).readlines()[int(sys.argv[2])])
for field, expected in zip(prompt, sys.argv[3:]):
    if expected == "*" and isinstance(field, str) and field.isdigit():
        continue
    if json.dumps(field) != expected and field != expected:
        sys.exit(f"prompt {prompt}: {field!r} is not {expected}")
EOF
}
check "the inbound prompt names the listener, its user and the remote end" \
    promptIs 0 "$PYTHON" 65534 null 1 "$ADDRESS_B" 9091 "*" tcp true
check "the second prompt is the next connection's" \
    promptIs 1 "$PYTHON" 65534 null 1 "$ADDRESS_B" 9090 "*" tcp true
stopWatching

watchPrompts '{"filterOutbound": true, "options": {"lan": false}}' --answer allow --delay 1
check "a held outbound connection completes once allowed" pythonFromA 8080 10
check "the outbound prompt names the program, its user and the remote end" \
    promptIs 0 "$PYTHON" 65534 null 2 "$ADDRESS_B" "*" 8080 tcp true
stopWatching

watchPrompts '{"filterOutbound": true, "options": {"lan": false}}' --answer deny --delay 2
check "a denied connection fails" fails curlFromA 8080 --connect-timeout 6
check "the answer's rule decides the next connection without a prompt" fails curlFromA 8080
check "exactly one prompt for both" test "$(promptCount)" -eq 1
grep -q "\"$CURL\"" "$WORK/prompts" || fail "the prompt names curl"
stopWatching

echo "== stop with a held flow"
watchPrompts '{"filterOutbound": true, "options": {"lan": false}}' --answer deny --delay 25
pythonFromA 8080 15 &
HELD_CLIENT=$!
PIDS+=("$HELD_CLIENT")
waitFor 100 test -s "$WORK/prompts" || fail "the held flow is asked about"
check "SIGTERM ends the extension with status 0" stopExtension TERM
check "a held connection passes on stop" wait "$HELD_CLIENT"
check "SIGTERM leaves no rule behind" noChainsLeft
stopWatching

echo "== crash and restart"
startExtension
push '{"filterOutbound": true, "options": {"lan": false}, '"$BLOCK_CURL"'}'
check "the rule blocks before the crash" fails curlFromA 8080
kill -9 "$EXTENSION_PID"
wait "$EXTENSION_PID" 2>/dev/null
EXTENSION_PID=
rm -f "$SOCKET"
check "the rules outlive a crash" chainsInstalled
check "traffic flows on without the extension" curlFromA 8080
startExtension
check "a restart replaces the stale rules" chainsInstalled
check "the restarted extension starts with the switches off" curlFromA 8080
check "SIGINT ends the extension with status 0" stopExtension INT
check "SIGINT leaves no rule behind" noChainsLeft

if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed; the extension's log:"
    cat "$WORK/extension.log"
    exit 1
fi
echo "all checks passed"
