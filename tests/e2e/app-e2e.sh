#!/usr/bin/env bash
# End-to-end tests of the main application Varnel against a real VarnelExtension replaying a
# trace from a FIFO, both run from the build tree in a scratch directory (no root, no network).
# Every process it starts (and the private tmux server) is ended on exit, whatever the outcome.
#
# usage: app-e2e.sh BUILD_DIR prompt|restart|oneshot|reconnect|rules
set -uo pipefail

BUILD=$(cd "$1" && pwd)
SCENARIO=$2
EXTENSION=$BUILD/VarnelExtension.systemextension/Contents/MacOS/VarnelExtension
APP=$BUILD/Varnel.app/Contents/MacOS/Varnel
BUNDLE=$BUILD/VarnelExtension.systemextension
SERVICE=$(grep -A1 NEMachServiceName "$BUNDLE/Contents/Info.plist" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p')

WORK=$(mktemp -d /tmp/varnel-app-e2e.XXXXXX)
export VARNEL_RUNTIME_DIR=$WORK/run VARNEL_ROOT=$WORK/root XDG_CONFIG_HOME=$WORK/config
# No session bus: the agent must not meet (or take) the bus name of a Varnel running elsewhere.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$WORK/no-bus
# The private tmux server's socket lives in the scratch directory too.
export TMUX_TMPDIR=$WORK
unset TMUX
SOCKET=$WORK/run/$SERVICE.sock
RULES=$XDG_CONFIG_HOME/varnel/rules.json
SETTINGS=$XDG_CONFIG_HOME/varnel/settings.json
TMUX_SERVER=varnel-app-e2e-$$
EXTENSION_PID=
AGENT_PID=
STARTS=0
FAILURES=0
mkdir -p "$WORK/run" "$WORK/root" "$XDG_CONFIG_HOME/varnel"

cleanup() {
    exec 3>&- 2>/dev/null
    local pid
    for pid in $AGENT_PID $EXTENSION_PID; do kill "$pid" 2>/dev/null; done
    for pid in $AGENT_PID $EXTENSION_PID; do wait "$pid" 2>/dev/null; done
    tmux -L "$TMUX_SERVER" kill-server 2>/dev/null
    if ((FAILURES > 0)); then
        for log in "$WORK"/*.log "$WORK"/*.out; do echo "--- $log"; cat "$log"; done
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    FAILURES=$((FAILURES + 1))
}
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
# Runs the command until it succeeds, at most `tries` times 0.1 s apart.
waitFor() {
    local tries=$1 i
    shift
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
fails() { ! "$@"; }

# --- the extension: a new FIFO, stdout and log for every start (extension.N.out, .log) -------

startExtension() {
    STARTS=$((STARTS + 1))
    local fifo=$WORK/flows.$STARTS
    mkfifo "$fifo"
    exec 3<>"$fifo"
    "$EXTENSION" --flows "$fifo" --stay --log-stderr 3>&- \
        >"$WORK/extension.$STARTS.out" 2>"$WORK/extension.$STARTS.log" &
    EXTENSION_PID=$!
    waitFor 100 test -S "$SOCKET" || { fail "the extension opens its socket"; exit 1; }
}
stopExtension() {  # [SIGNAL]: KILL leaves the socket behind, as a crash does
    kill -s "${1:-TERM}" "$EXTENSION_PID"
    wait "$EXTENSION_PID" 2>/dev/null
    EXTENSION_PID=
    exec 3>&-
    [[ ${1:-TERM} == KILL ]] || rm -f "$SOCKET"
}
OUT() { echo "$WORK/extension.$STARTS.out"; }
LOG() { echo "$WORK/extension.$STARTS.log"; }

# ID PID PATH HOST PORT: a process line and an outbound TCP flow of it, as user nobody.
sendFlow() {
    printf '{"process": {"pid": %d, "path": "%s", "starttime": 1}}\n' "$2" "$3" >&3
    printf '{"flow": {"id": "%s", "token": {"pid": %d, "euid": 65534}, "direction": 2, "remote": {"host": "%s", "port": "%s"}, "local": {"host": "192.0.2.10", "port": "40000"}, "protocol": 6}}\n' \
        "$1" "$2" "$4" "$5" >&3
}
# ID PID PATH PORT: an inbound TCP flow to local PORT of a listener, from a public address.
sendInboundFlow() {
    printf '{"process": {"pid": %d, "path": "%s", "starttime": 1}}\n' "$2" "$3" >&3
    printf '{"flow": {"id": "%s", "token": {"pid": %d, "euid": 65534}, "direction": 1, "remote": {"host": "198.51.100.4", "port": "51000"}, "local": {"host": "192.0.2.10", "port": "%s"}, "protocol": 6}}\n' \
        "$1" "$2" "$4" >&3
}
# ID KEY VALUE: the extension answered flow ID with {"flow": ID, KEY: VALUE}.
answered() { grep -sqF "{\"flow\": \"$1\", \"$2\": \"$3\"}" "$(OUT)"; }
waitAnswer() { waitFor 100 answered "$@"; }
logged() { grep -sqF "$1" "$(LOG)"; }
pushedRules() {  # INBOUND OUTBOUND
    waitFor "${3:-100}" logged "received $1 inbound rules and $2 outbound rules from Varnel"
}

# --- the application -----------------------------------------------------------------------

startAgent() {  # watch options
    "$APP" --bundle "$BUNDLE" watch --log-stderr "$@" 3>&- </dev/null >>"$WORK/app.out" \
        2>>"$WORK/app.log" &
    AGENT_PID=$!
}
stopAgent() {
    kill "$AGENT_PID"
    wait "$AGENT_PID" 2>/dev/null
    AGENT_PID=
}
varnel() { "$APP" --bundle "$BUNDLE" "$@" 3>&- </dev/null; }
settings() {  # filterInbound filterOutbound
    printf '{"filterInbound": %s, "filterOutbound": %s}\n' "$1" "$2" >"$SETTINGS"
}
# PATH ACTION: rules.json holds exactly one outbound rule {"path": PATH, "action": ACTION}.
ruleSavedOnce() {
    python3 -c 'import json, sys
rules = json.load(open(sys.argv[1])).get("outbound", [])
sys.exit(sum(r == {"path": sys.argv[2], "action": sys.argv[3]} for r in rules) != 1)' \
        "$RULES" "$1" "$2" 2>/dev/null
}

# SERVICE PORT: rules.json holds the one inbound rule, allowing SERVICE on local tcp PORT.
inboundRuleSaved() {
    python3 -c 'import json, sys
rules = json.load(open(sys.argv[1])).get("inbound", [])
sys.exit(rules != [{"serviceName": [sys.argv[2]], "remoteAddress": ["any"],
                    "localPorts": [sys.argv[3]], "socketProtocols": ["tcp"],
                    "action": ["PASS"]}])' "$RULES" "$1" "$2" 2>/dev/null
}

# --- scenarios -----------------------------------------------------------------------------

# A person answers the terminal prompt of `Varnel watch`, typed through a private tmux server.
scenarioPrompt() {
    local fetcher=/opt/e2e/bin/fetcher mailer=/opt/e2e/bin/mailer listener=/opt/e2e/bin/listener
    settings true true
    startExtension
    cat >"$WORK/agent.sh" <<EOF
echo \$\$ >"$WORK/agent.pid"
exec "$APP" --bundle "$BUNDLE" watch --log-stderr 2>>"$WORK/app.log"
EOF
    tmux -L "$TMUX_SERVER" -f /dev/null new-session -d -s e2e -x 200 -y 50 \
        "bash $WORK/agent.sh" 3>&-
    waitFor 100 test -s "$WORK/agent.pid" && AGENT_PID=$(cat "$WORK/agent.pid")
    check "the agent pushes its settings" waitFor 100 logged "set filterOutbound true"
    pane() { tmux -L "$TMUX_SERVER" capture-pane -p -S - -t e2e; }
    promptShown() {  # PROMPTS SO FAR, the last one unanswered
        [[ $(pane | grep -c "Varnel: new [a-z]* connection") -eq $1 ]] &&
            pane | grep -q "^Answer \[[a-z/]*\]: *\$"
    }

    sendFlow f1 4301 "$fetcher" 203.0.113.7 443
    check "the flow is paused" waitAnswer f1 verdict pause
    check "the terminal shows the prompt" waitFor 100 promptShown 1
    local screen
    screen=$(pane)
    for line in "program: *$fetcher\$" "user: *65534 (nobody)\$" "direction: *outbound\$" \
        "remote: *203.0.113.7 port 443\$" "protocol: *tcp\$"; do
        check "the prompt shows '$line'" grep -q "^ *$line" <<<"$screen"
    done
    tmux -L "$TMUX_SERVER" send-keys -t e2e a Enter
    check "typing a allows the flow" waitAnswer f1 resume allow
    check "the relayed rule is saved once" waitFor 100 ruleSavedOnce "$fetcher" PASS
    sendFlow f2 4302 "$fetcher" 203.0.113.8 8443
    check "the same program's next flow is allowed at once" waitAnswer f2 verdict allow

    sendFlow f3 4303 "$mailer" 203.0.113.9 25
    check "another program's flow is asked about" waitFor 100 promptShown 2
    tmux -L "$TMUX_SERVER" send-keys -t e2e b Enter
    check "typing b drops the flow" waitAnswer f3 resume drop
    check "the block rule is saved once" waitFor 100 ruleSavedOnce "$mailer" BLOCK
    check "the allow rule is still there once" ruleSavedOnce "$fetcher" PASS

    sendInboundFlow f4 4304 "$listener" 8000
    check "an inbound flow is asked about" waitFor 100 promptShown 3
    check "... as inbound, with its local port" grep -q "^ *local port: *8000\$" <<<"$(pane)"
    tmux -L "$TMUX_SERVER" send-keys -t e2e a Enter
    check "typing a allows the inbound flow" waitAnswer f4 resume allow
    check "the inbound rule is saved" waitFor 100 inboundRuleSaved listener 8000
    sendInboundFlow f5 4305 "$listener" 8000
    check "the next inbound flow to that port is allowed at once" waitAnswer f5 verdict allow
}

# The rules file is pushed again whenever both programs restart, in either order.
scenarioRestart() {
    cat >"$RULES" <<'EOF'
{
  "outbound": [
    {"path": "/opt/e2e/bin/mailer", "remotePort": "25", "socketProtocol": "tcp", "action": "BLOCK"},
    {"path": "/opt/e2e/bin/mailer", "action": "PASS"},
    {"path": "/opt/e2e/bin/", "uid": "0", "action": "BLOCK"}
  ],
  "inbound": [
    {"serviceName": ["listener"], "remoteAddress": ["any"], "localPorts": ["8000"],
     "socketProtocols": ["tcp"]},
    {"serviceName": ["listener"], "remoteAddress": ["any"], "localPorts": ["9000"],
     "action": ["PASS"]}
  ]
}
EOF
    cp "$RULES" "$WORK/rules.orig"
    settings true true
    decidedByTheFile() {  # a flow id prefix
        sendFlow "$1-smtp" 4401 /opt/e2e/bin/mailer 203.0.113.25 25
        sendFlow "$1-web" 4401 /opt/e2e/bin/mailer 203.0.113.25 443
        sendInboundFlow "$1-in8000" 4402 /opt/e2e/bin/listener 8000
        sendInboundFlow "$1-in9000" 4402 /opt/e2e/bin/listener 9000
        check "$1: the port 25 BLOCK rule drops" waitAnswer "$1-smtp" verdict drop
        check "$1: the program's PASS rule allows" waitAnswer "$1-web" verdict allow
        check "$1: the inbound rule without action drops" waitAnswer "$1-in8000" verdict drop
        check "$1: the inbound PASS rule allows" waitAnswer "$1-in9000" verdict allow
    }

    startExtension
    startAgent --answer deny
    check "first start: 2 inbound and 3 outbound rules pushed" pushedRules 2 3
    check "first start: filtering on" waitFor 100 logged "set filterOutbound true"
    decidedByTheFile first
    stopAgent
    stopExtension

    startExtension
    startAgent --answer deny
    check "extension then app: the rules are pushed again" pushedRules 2 3
    waitFor 100 logged "set filterOutbound true"
    decidedByTheFile second
    stopAgent
    stopExtension

    startAgent --answer deny
    check "app alone: it waits for the extension" \
        waitFor 100 grep -q "trying again in" "$WORK/app.log"
    startExtension
    check "app then extension: the agent connects and pushes the rules" pushedRules 2 3 400
    waitFor 100 logged "set filterOutbound true"
    decidedByTheFile third
    check "rules.json is unchanged" cmp -s "$RULES" "$WORK/rules.orig"
}

# One-shot commands connect too; the running agent keeps answering prompts afterwards. The agent
# denies: a prompt that reaches no application allows its flow, so only a drop proves the answer.
scenarioOneshot() {
    settings false true
    startExtension
    startAgent --answer deny
    check "the agent pushes its settings" waitFor 100 logged "set filterOutbound true"
    check "Varnel status reports outbound filtering on" \
        grep -q "^outbound filtering: on" <(varnel status)
    check "Varnel print succeeds" varnel print >/dev/null
    check "the extension wrote its rules" waitFor 100 logged "END OF RULES"
    sendFlow f1 4501 /opt/e2e/bin/fetcher 203.0.113.7 443
    check "the agent still answers the prompt" waitAnswer f1 resume drop
    check "... and saves the answer" waitFor 100 ruleSavedOnce /opt/e2e/bin/fetcher BLOCK
}

# The running agent finds an extension restarted after a crash (its stale socket still there) by
# itself, and pushes everything again.
scenarioReconnect() {
    printf '{"outbound": [{"path": "/opt/e2e/bin/mailer", "action": "BLOCK"}]}\n' >"$RULES"
    settings false true
    startExtension
    startAgent --answer deny
    check "first connection: the rules are pushed" pushedRules 0 1
    stopExtension KILL
    startExtension
    # The agent notices within its 5 s check, then retries after 1 s, 2 s, 4 s...
    check "the agent reconnects and pushes the rules again" pushedRules 0 1 300
    waitFor 100 logged "set filterOutbound true"
    sendFlow f1 4601 /opt/e2e/bin/mailer 203.0.113.25 443
    check "the pushed rule decides" waitAnswer f1 verdict drop
    sendFlow f2 4602 /opt/e2e/bin/fetcher 203.0.113.7 443
    check "the agent answers the new extension's prompt" waitAnswer f2 resume drop
}

# Rules added and removed from the command line decide the next flow at once; a rule for 2 s
# ends by itself: the running agent learns of it from the file, removes it when its time is up
# and pushes the rest, so the next such flow is asked about again.
scenarioRules() {
    local fetcher=/opt/e2e/bin/fetcher mailer=/opt/e2e/bin/mailer
    settings false true
    startExtension
    startAgent --answer deny
    check "the agent pushes its settings" waitFor 100 logged "set filterOutbound true"
    received() {  # INBOUND OUTBOUND TIMES: the extension received such a ruleset TIMES times
        [[ $(grep -c "received $1 inbound rules and $2 outbound rules from Varnel" "$(LOG)") -ge $3 ]]
    }

    check "allow exits 0" varnel allow "$fetcher" --port 443 --protocol tcp
    check "... and the extension holds the rule" received 0 1 1
    sendFlow f1 4701 "$fetcher" 203.0.113.7 443
    check "the added rule allows the next flow at once" waitAnswer f1 verdict allow

    check "block --for 2s exits 0" varnel block "$mailer" --for 2s
    check "... and the extension holds both rules" received 0 2 1
    check "the rules file records its end" grep -q '"expires": "20' "$RULES"
    check "rules lists it first, with its end" \
        grep -q "^1  *outbound  *$mailer  *any  *any  *any  *block  *20" <(varnel rules)
    varnel print >/dev/null
    check "the extension lists the rule..." waitFor 100 logged "END OF RULES"
    check "... without its end" fails grep -q "expires" "$(LOG)"
    check "... but with its program" grep -q "$mailer" "$(LOG)"
    sendFlow f2 4702 "$mailer" 203.0.113.25 25
    check "the time-limited rule drops the next flow at once" waitAnswer f2 verdict drop
    check "after 2 s the agent pushes the rules without it" waitFor 100 received 0 1 2
    check "... and removed it from the file" fails grep -q "$mailer" "$RULES"
    sendFlow f3 4703 "$mailer" 203.0.113.25 25
    check "the next flow is asked about again" waitAnswer f3 verdict pause
    check "... and the agent's answer drops it" waitAnswer f3 resume drop
    check "... and is saved" waitFor 100 ruleSavedOnce "$mailer" BLOCK

    cp "$RULES" "$WORK/rules.before"
    check "a relative path is refused" fails varnel allow fetcher
    check "a port out of range is refused" fails varnel block "$fetcher" --port 65536
    check "... and nothing was written" cmp -s "$RULES" "$WORK/rules.before"

    check "rules --json numbers the rules" \
        python3 -c 'import json, sys
rules = json.load(sys.stdin)
sys.exit([r["number"] for r in rules] != [1, 2] or rules[0]["rule"]["path"] != sys.argv[1])' \
        "$fetcher" < <(varnel rules --json)
    check "delete 1 removes the fetcher's rule" varnel delete 1
    check "... and the extension holds the rest" waitFor 100 received 0 1 3
    sendFlow f4 4704 "$fetcher" 203.0.113.7 443
    check "the fetcher's next flow is asked about again" waitAnswer f4 verdict pause
}

case $SCENARIO in
    prompt) scenarioPrompt ;;
    restart) scenarioRestart ;;
    oneshot) scenarioOneshot ;;
    reconnect) scenarioReconnect ;;
    rules) scenarioRules ;;
    *) echo "unknown scenario $SCENARIO"; exit 2 ;;
esac
if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed"
    exit 1
fi
echo "all checks passed"
