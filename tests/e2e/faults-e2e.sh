#!/usr/bin/env bash
# Fault injection against the real firewall: the main application dies, babbles or stalls in
# the middle of a prompt, the extension is killed or stopped with flows held, and a thousand
# undecided flows arrive at once. After each fault, every client's connection must have been
# decided within its bound (none left hanging) and the extension must still be serving: it
# answers a new main application and decides a later connection by rule. Needs root; runs in
# namespaces of its own (see e2e-lib.sh).
#
# usage: faults-e2e.sh BUILD_DIR
set -uo pipefail

BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [[ $EUID -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 77
fi
TAG=vnf$$
QUEUE=$((5000 + $$ % 300))
source "$HERE/e2e-lib.sh"

PORT=8080
FIGURES=()
FAULTS=0

# N [connect options]: N connections from A to B's sink, all opened at once by one process.
burstFromA() {
    local count=$1
    shift
    inA "${AS_NOBODY[@]}" "$PYTHON" "$HERE/burst.py" connect "$ADDRESS_B" $PORT "$count" "$@"
}
# One connection that must complete (or fail) within 8 s; the kernel retransmits a lost SYN.
connectFromA() { burstFromA 1 --deadline 8 >/dev/null; }
curlFromA() {
    inA "${AS_NOBODY[@]}" "$CURL" -s -o /dev/null --connect-timeout 3 --max-time 6 \
        "http://$ADDRESS_B:$PORT/"
}
burst() { burstFromA "$@" >"$WORK/burst.out"; }
# A burst in the background: its output goes to $WORK/burst.out, its pid to BURST.
startBurst() {
    burstFromA "$@" >"$WORK/burst.out" &
    BURST=$!
    PIDS+=("$BURST")
}
connectedOfBurst() { sed -n 's/^connected \([0-9]*\) of.*/\1/p' "$WORK/burst.out"; }
figure() { FIGURES+=("$1: $2 flows sent, $3 completed"); }

logHas() { grep -q -- "$1" "$WORK/extension.log"; }
# Lines of the extension's log written since MARK=$(logMark).
logMark() { lineCount "$WORK/extension.log"; }
logSince() { tail -n +$(($1 + 1)) "$WORK/extension.log" | grep -q -- "$2"; }

NO_LAN='"options": {"lan": false}'
# The extension is alive, answers a new main application (push waits for a status reply) and
# decides a later connection by rule: a drop cannot come from a fail-open path.
stillServing() {
    kill -0 "$EXTENSION_PID" 2>/dev/null || { fail "the extension is alive"; return; }
    push '{"filterOutbound": true, '"$NO_LAN"',
           "outbound": [{"path": "'"$CURL"'", "action": "BLOCK"}]}'
    check "still serving: a later connection is decided by rule" fails curlFromA
    push '{"filterOutbound": false}'
}

makeTopology
inB "$PYTHON" "$HERE/burst.py" serve $PORT >/dev/null 2>&1 &
PIDS+=($!)
waitFor 100 listening "$NSB" $PORT || { echo "no server"; exit 1; }
writeBundle 2
startExtension

echo "== 1: the main application dies in the middle of a prompt"
watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer none
MARK=$(logMark)
startBurst 1 --deadline 10
waitFor 50 test -s "$WORK/prompts" || fail "the flow is asked about"
kill -9 "$WATCHER"
wait "$WATCHER" 2>/dev/null
FAULTS=$((FAULTS + 1))
check "the paused flow is allowed" wait "$BURST"
figure "main application killed mid-prompt" 1 "$(connectedOfBurst)"
check "the log says the prompt failed with the connection" \
    logSince "$MARK" "Failed to prompt the user: The connection to service named e2e was invalidated"
check "and that the flow was allowed" logSince "$MARK" "brought no usable answer; allowing the flow"
watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer allow --narrow
check "the next main application gets prompts" connectFromA
check "one prompt, on the new connection" test "$(promptCount)" -eq 1
stopWatching
stillServing

echo "== 2: the main application answers garbage"
for garbage in garbage notjson; do
    watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer $garbage
    check "$garbage: two flows at once are both allowed" burst 2 --deadline 10
    check "$garbage: both were asked about on the same connection" test "$(promptCount)" -eq 2
    FAULTS=$((FAULTS + 2))
    figure "answer: $garbage" 2 "$(connectedOfBurst)"
    stopWatching
done
check "wrong types: the answer is ignored with a log line" \
    logHas "Ignored a malformed answer to a prompt"
check "not JSON: the line is ignored with a log line" \
    logHas "Ignored a message that is not JSON on the connection"
stillServing

echo "== 3: the main application never answers in time"
# The limit is 2 s; the deny comes after 4 s. Had the late answer been applied, its rule would
# block python3 and the next connection would not be asked about.
watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer deny --delay 4
MARK=$(logMark)
check "the time limit releases the flow with allow" connectFromA
check "the log says the prompt timed out" logSince "$MARK" "timed out after 2000 ms"
waitFor 60 test -s "$WORK/answered" || fail "the late answer is sent"
check "the late answer is ignored with a log line" waitFor 20 \
    logSince "$MARK" "Ignored a reply to an unknown or expired request"
check "the connection is kept: the next flow is asked about on it" connectFromA
check "two prompts, no rule from the late deny" test "$(promptCount)" -eq 2
FAULTS=$((FAULTS + 2))
figure "prompt time limit" 2 2
stopWatching
stillServing

echo "== 4: the extension is killed with flows paused"
stopExtension TERM
writeBundle 60
startExtension
watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer none
startBurst 20 --deadline 15
waitFor 50 test -s "$WORK/prompts" || fail "the flows are asked about"
check "the flows are held when the extension dies" kill -0 "$BURST"
kill -9 "$EXTENSION_PID"
wait "$EXTENSION_PID" 2>/dev/null
EXTENSION_PID=
rm -f "$SOCKET"
FAULTS=$((FAULTS + 1))
# The kernel drops the held SYNs with the queue; the retransmitted ones pass by queue-bypass.
check "every paused connection completes" wait "$BURST"
figure "extension killed with 20 paused" 20 "$(connectedOfBurst)"
check "the rules outlive the crash" chainsInstalled
check "new connections flow without the extension" connectFromA
stopWatching
writeBundle 2
startExtension
check "the next start replaces the stale rules with exactly one set" chainsInstalled
stillServing

echo "== 5: the queue overflows while the extension is stopped"
# The queue holds 4096 packets; with the reader stopped, the kernel accepts what does not fit
# (fail-open). Connections held in the queue complete once the reader runs again.
OVERFLOW=4500
push '{"filterOutbound": true, '"$NO_LAN"', "outbound": [{"path": "'"$PYTHON"'", "action": "PASS"}]}'
kill -STOP "$EXTENSION_PID"
startBurst $OVERFLOW --deadline 90 --phase-after 5
waitFor 150 grep -q '^phase' "$WORK/burst.out"
kill -CONT "$EXTENSION_PID"
FAULTS=$((FAULTS + 1))
WHILE_STOPPED=$(sed -n 's/^phase //p' "$WORK/burst.out")
echo "   $WHILE_STOPPED of $OVERFLOW connected while the extension was stopped"
check "connections beyond the queue's capacity pass while it is stopped" \
    test "${WHILE_STOPPED:-0}" -ge 1 -a "${WHILE_STOPPED:-0}" -lt $OVERFLOW
check "every connection completes once it runs again" wait "$BURST"
figure "queue overflow, extension stopped" $OVERFLOW "$(connectedOfBurst)"
stillServing

echo "== 6: a thousand undecided flows at once"
# One prompt; its answer (a rule that passes python3, after 0.5 s) decides all the others.
watchPrompts '{"filterOutbound": true, '"$NO_LAN"'}' --answer allow --delay 0.5
startBurst 1000 --deadline 90
check "every one of the 1000 connections completes" wait "$BURST"
check "exactly one prompt" test "$(promptCount)" -eq 1
figure "1000 undecided flows, one prompt" 1000 "$(connectedOfBurst)"
stopWatching
stillServing

echo "== 7: a stranger tries to steer it"
# The same interpreter under another path: not the executable the bundle admits.
mkdir -p "$WORK/stranger"
cp "$PYTHON" "$WORK/stranger/python3"
push '{"filterOutbound": true, '"$NO_LAN"', "outbound": [{"path": "'"$CURL"'", "action": "BLOCK"}]}'
printf '%s\n' '{"filterOutbound": false}' >"$WORK/stranger.json"
strangerTurnedAway() {
    "$WORK/stranger/python3" "$HERE/fake_app.py" --socket "$SOCKET" \
        --config "$WORK/stranger.json" >"$WORK/stranger.out" 2>&1 && return 1
    grep -qE "BrokenPipe|ConnectionReset|closed the connection" "$WORK/stranger.out"
}
check "a stranger's connection is closed unheard" strangerTurnedAway
FAULTS=$((FAULTS + 1))
check "the acknowledged rule still blocks" fails curlFromA
stillServing

check "SIGTERM ends the extension with status 0" stopExtension TERM
check "no rule is left behind" noChainsLeft

echo "== figures"
printf '   %s\n' "${FIGURES[@]}"
echo "   faults survived: $FAULTS"
if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed; the extension's log:"
    cat "$WORK/extension.log"
    exit 1
fi
echo "all checks passed"
