#!/usr/bin/env bash
# End-to-end test of the kernel's record of socket owners: VarnelExtension filters namespace A
# once with it and once with --no-bpf, and each time flows are decided by their own programs'
# rules. With it, a socket made by one program and connected by another (a child it passed the
# socket to) is the connecting program's, and a listener made before the extension started is
# still found (through /proc), and outbound connections are known by their addresses, without a
# socket lookup. Needs root. Everything it creates (namespaces, processes, a
# scratch directory) is removed on exit, whatever the outcome; the host's own namespace and its
# netfilter rules are never touched.
#
# usage: bpf-e2e.sh BUILD_DIR
set -uo pipefail

BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [[ $EUID -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 77
fi
TAG=vnk$$
QUEUE=$((5800 + $$ % 100))
source "$HERE/e2e-lib.sh"

makeTopology
writeBundle 30
# A second Python interpreter at a path of its own: a program no rule about $PYTHON concerns.
CHILD=$WORK/bin/python-child
mkdir -p "$WORK/bin"
chmod 755 "$WORK/bin"
cp "$PYTHON" "$CHILD"

serve() {  # NAMESPACE PORT [wrapper]
    local namespace=$1 port=$2
    shift 2
    ip netns exec "$namespace" "$@" "$PYTHON" -m http.server --directory "$WORK/www" \
        --bind 0.0.0.0 "$port" >/dev/null 2>&1 &
    PIDS+=($!)
}
serve "$NSB" 8080
serve "$NSA" 9190 "${AS_NOBODY[@]}"
waitFor 100 listening "$NSB" 8080 && waitFor 100 listening "$NSA" 9190 ||
    { echo "no server"; exit 1; }

curlFromA() {
    inA "${AS_NOBODY[@]}" "$CURL" -s -o /dev/null --connect-timeout 3 --max-time 6 \
        "http://$ADDRESS_B:8080/"
}
pythonFromA() {
    inA "${AS_NOBODY[@]}" "$PYTHON" -c "import socket; socket.create_connection(('$ADDRESS_B', 8080), timeout=3).close()"
}
# $PYTHON makes a TCP socket and hands it to $CHILD, which connects it; the parent keeps its
# copy open until the child is done.
passedSocketFromA() {
    inA "${AS_NOBODY[@]}" "$PYTHON" - "$CHILD" "$ADDRESS_B" <<'PY'
import socket, subprocess, sys
s = socket.socket()
child = ("import socket, sys; s = socket.socket(fileno=int(sys.argv[1])); s.settimeout(3); "
         "s.connect((sys.argv[2], 8080))")
code = subprocess.call([sys.argv[1], "-c", child, str(s.fileno()), sys.argv[2]],
                       pass_fds=[s.fileno()])
sys.exit(code)
PY
}
curlFromB() {
    inB "$CURL" -s -o /dev/null --connect-timeout 10 --max-time 12 "http://$ADDRESS_A:9190/"
}
logHas() { grep -qF -- "$1" "$WORK/extension.log"; }
# How many flows went through STAGE, from the report the extension writes as it stops.
stageCount() {
    sed -n 's/^.*Flow stages: //p' "$WORK/extension.log" | tail -n1 |
        grep -o "$1 [0-9]*" | awk '{ n = $NF } END { print n + 0 }'
}

RULES='{"filterOutbound": true, "options": {"lan": false},
        "outbound": [{"path": "'"$CURL"'", "remotePort": "8080", "action": "BLOCK"},
                     {"path": "'"$PYTHON"'", "remotePort": "8080", "action": "PASS"},
                     {"path": "'"$CHILD"'", "remotePort": "8080", "action": "BLOCK"}]}'

for mode in bpf no-bpf; do
    echo "== $mode"
    [[ -e $WORK/extension.log ]] && mv "$WORK/extension.log" "$WORK/extension-before.log"
    EXTENSION_ARGS=()
    [[ $mode == no-bpf ]] && EXTENSION_ARGS=(--no-bpf)
    startExtension
    if [[ $mode == bpf ]]; then
        check "the extension tracks socket owners in the kernel" \
            logHas "Kernel socket-owner tracking on"
    else
        check "--no-bpf: one line says owners are found through /proc" \
            test "$(grep -c "Kernel socket-owner tracking unavailable (--no-bpf); finding socket owners through /proc" "$WORK/extension.log")" -eq 1
    fi
    push "$RULES"
    check "$mode: curl's rule blocks curl" fails curlFromA
    check "$mode: python3's rule lets python3 through" pythonFromA
    if [[ $mode == bpf ]]; then
        # Through /proc both processes hold the socket, and either may be taken for its owner.
        # Had the parent (or nobody) been taken for it, the connection would pass.
        check "bpf: the child that connects a passed socket is its owner: its rule blocks" \
            fails passedSocketFromA
        watchPrompts '{"filterInbound": true}' --answer deny
        check "bpf: an inbound connection to a listener older than the extension is refused" \
            fails curlFromB
        check "bpf: its prompt names the listener's program, found through /proc" \
            grep -qF "\"$PYTHON\"" "$WORK/prompts"
        stopWatching
    fi
    check "$mode: SIGTERM ends the extension with status 0" stopExtension TERM
    check "$mode: no rule is left behind" noChainsLeft
    if [[ $mode == bpf ]]; then
        # Inbound flows look their socket up; outbound connections are known by their addresses.
        check "bpf: outbound connections' owners are found without a socket lookup" \
            test "$(stageCount "socket lookup")" -lt "$(stageCount owner)"
    fi
done

if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed; the extension's logs:"
    cat "$WORK/extension-before.log" "$WORK/extension.log"
    exit 1
fi
echo "all checks passed"
