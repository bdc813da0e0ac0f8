#!/usr/bin/env bash
# End-to-end test of a flow's identity: real processes try to be judged as another program or
# as none, and each must get the verdict of the program it really runs. An unprivileged client
# whose process name holds a newline, one that bind-mounts another program over a permitted
# path in a mount namespace of its own, and one that execs another program after a first
# connection; and programs run in a cgroup unit, whose responsible application is the unit's
# oldest process unless that is a shell. Needs root; runs in namespaces of its own (see
# e2e-lib.sh) and in two scratch cgroups below the cgroup2 mount, removed on exit.
#
# usage: identity-e2e.sh BUILD_DIR
set -uo pipefail

BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [[ $EUID -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 77
fi
TAG=vni$$
QUEUE=$((5400 + $$ % 200))
source "$HERE/e2e-lib.sh"

PORT=8080
NO_LAN='"options": {"lan": false}'
# Python code connecting to B's sink once; fails (exit 1) when the connection is not made.
CONNECT="import socket; socket.create_connection(('$ADDRESS_B', $PORT), timeout=3).close()"
CURL_ARGS=(-s -o /dev/null --connect-timeout 3 --max-time 6 "http://$ADDRESS_B:$PORT/")
# Everything runs as nobody, the superuser being exempt.
asNobodyInA() { inA "${AS_NOBODY[@]}" "$@" 2>>"$WORK/clients.err"; }
# OUTBOUND_RULES: filtering on, no exemption for B, only these rules.
rules() { push '{"filterOutbound": true, '"$NO_LAN"', "outbound": '"$1"'}'; }
rule() { printf '{"path": "%s", "action": "%s"}' "$1" "$2"; }
markedCurl() { [[ $1 == mnt:\[+([0-9])\]"$CURL" ]]; }
# The path of the first prompt the stand-in application recorded.
promptedPath() {
    head -n 1 "$WORK/prompts" 2>/dev/null |
        "$PYTHON" -c 'import json, sys; print(json.loads(sys.stdin.readline())[0])'
}

# Scratch units below the cgroup2 mount, wherever it is (a hybrid layout has it at
# /sys/fs/cgroup/unified).
CGROUP2=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
SLICE=$CGROUP2/system.slice
UNITS=()
removeUnits() {
    local unit
    for unit in "${UNITS[@]}"; do rmdir "$unit"; done
    [[ -n ${CREATED_SLICE:-} ]] && rmdir "$SLICE"
}
trap 'cleanup; removeUnits' EXIT
# NAME PROGRAM [ARGS]: starts the program in a new unit NAME.scope, where it is the oldest.
startUnit() {
    local unit=$SLICE/varnel-$TAG-$1.scope
    shift
    [[ -d $SLICE ]] || { mkdir "$SLICE" && CREATED_SLICE=1; }
    mkdir "$unit" && UNITS+=("$unit")
    "$@" &
    PIDS+=($!)
    echo $! >"$unit/cgroup.procs"
    UNIT=$unit
}
# UNIT PROGRAM [ARGS]: runs the program as nobody in A, as a member of UNIT.
inUnit() {
    local unit=$1
    shift
    sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$unit" \
        ip netns exec "$NSA" "${AS_NOBODY[@]}" "$@"
}

# The extension runs in the host's mount namespace, as installed, and sees its cgroup mounts;
# every client runs in a mount namespace of its own (`ip netns exec` makes one).
EXTENSION_IN_A=(nsenter --net="/run/netns/$NSA")

makeTopology
inB "$PYTHON" -m http.server --directory "$WORK/www" --bind 0.0.0.0 $PORT >/dev/null 2>&1 &
PIDS+=($!)
waitFor 100 listening "$NSB" $PORT || { echo "no server"; exit 1; }
writeBundle 5
startExtension

echo "== 1: a newline in the process name"
NEWLINE_CURL="$WORK/ab"$'\n'"cd"
cp "$CURL" "$NEWLINE_CURL"
# The JSON text of the copy's path: \n stands for the newline.
rules "[$(rule "$PYTHON" BLOCK), $(rule "$WORK/ab\\ncd" BLOCK)]"
check "a program named ab\\ncd by prctl is blocked by its path's rule" fails asNobodyInA \
    "$PYTHON" -c "open('/proc/self/comm', 'w').write('ab\ncd'); $CONNECT"
check "a program whose file name holds a newline is blocked by its path's rule" fails \
    asNobodyInA "$NEWLINE_CURL" "${CURL_ARGS[@]}"
check "a program with an ordinary name is blocked as well" fails asNobodyInA "$PYTHON" -c "$CONNECT"

echo "== 3: a program bind-mounted over a permitted path in another mount namespace"
watchPrompts '{"filterOutbound": true, '"$NO_LAN"', "outbound": ['"$(rule "$CURL" PASS)"']}' \
    --answer deny
check "the host's curl, run in a mount namespace of its own, is allowed by curl's rule" \
    asNobodyInA unshare -rm "$CURL" "${CURL_ARGS[@]}"
check "and nothing was asked" test "$(promptCount)" -eq 0
check "python mounted over curl's path does not get curl's rule (denied when asked)" fails \
    asNobodyInA unshare -rm sh -c 'mount --bind "$1" "$2" && exec "$2" -c "$3"' sh \
    "$PYTHON" "$CURL" "$CONNECT"
check "it was asked about once" test "$(promptCount)" -eq 1
PROMPTED=$(promptedPath)
echo "   prompted path: $PROMPTED"
check "under a path naming its mount namespace" markedCurl "$PROMPTED"
stopWatching

echo "== 4: a process that execs another program after a first connection"
rules "[$(rule "$PYTHON" PASS), $(rule "$CURL" BLOCK)]"
connectThenExecCurl() {
    asNobodyInA "$PYTHON" -c "import os,sys; $CONNECT; print('first connected', flush=True); \
os.execv(sys.argv[1], sys.argv[1:])" "$CURL" "${CURL_ARGS[@]}" >"$WORK/exec.out"
}
check "python connects, then the curl it becomes is blocked by curl's rule" \
    fails connectThenExecCurl
check "python's own connection was allowed" grep -q "first connected" "$WORK/exec.out"
check "curl alone is blocked as well" fails asNobodyInA "$CURL" "${CURL_ARGS[@]}"

echo "== 7, 8: the responsible application of a cgroup unit"
if [[ -z $CGROUP2 ]]; then
    echo "   skipped: no cgroup2 hierarchy is mounted"
else
    echo "   cgroup2 at $CGROUP2"
    cp /bin/sleep "$WORK/app"
    startUnit app "$WORK/app" 60
    APP_UNIT=$UNIT
    rules "[$(rule "$WORK/app" BLOCK), $(rule "$CURL" PASS)]"
    check "curl in an application's unit is decided by the application's rule" fails \
        inUnit "$APP_UNIT" "$CURL" "${CURL_ARGS[@]}"
    check "curl outside it by its own" asNobodyInA "$CURL" "${CURL_ARGS[@]}"
    mkfifo "$WORK/hold"
    BASH=$(readlink -f /bin/bash)
    startUnit shell "$BASH" -c 'read -r line <"$0"' "$WORK/hold"
    SHELL_UNIT=$UNIT
    rules "[$(rule "$BASH" BLOCK), $(rule "$CURL" PASS)]"
    check "curl typed into a shell is not decided by the shell's rule" \
        inUnit "$SHELL_UNIT" "$CURL" "${CURL_ARGS[@]}"
fi

stopExtension TERM || fail "the extension stops cleanly"
check "no rules are left behind" noChainsLeft
if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed"
    cat "$WORK/extension.log"
    exit 1
fi
echo "all checks passed"
