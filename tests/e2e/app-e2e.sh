#!/usr/bin/env bash
# End-to-end tests of the main application Varnel against a real VarnelExtension replaying a
# trace from a FIFO, both run from the build tree in a scratch directory (no root, no network).
# Every process it starts (and the private tmux server) is ended on exit, whatever the outcome.
#
# usage: app-e2e.sh BUILD_DIR prompt|restart|oneshot|reconnect|rules|desktop|users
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
EXTENSION_ARGS=()
AGENT_PID=
AGENT_PIDS=()
BUS_PID=
NOTIFY_PID=
STARTS=0
FAILURES=0
mkdir -p "$WORK/run" "$WORK/root" "$XDG_CONFIG_HOME/varnel"

cleanup() {
    exec 3>&- 2>/dev/null
    local pid
    for pid in $AGENT_PID "${AGENT_PIDS[@]}" $EXTENSION_PID $NOTIFY_PID $BUS_PID; do
        kill "$pid" 2>/dev/null
    done
    for pid in $AGENT_PID "${AGENT_PIDS[@]}" $EXTENSION_PID $NOTIFY_PID $BUS_PID; do
        wait "$pid" 2>/dev/null
    done
    tmux -L "$TMUX_SERVER" kill-server 2>/dev/null
    if ((FAILURES > 0)); then
        for log in "$WORK"/*.log "$WORK"/*.out "$WORK"/*.jsonl; do
            [[ -e $log ]] && { echo "--- $log"; cat "$log"; }
        done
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
    "$EXTENSION" "${EXTENSION_ARGS[@]}" --flows "$fifo" --stay --log-stderr 3>&- \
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
# ID PID PATH HOST PORT EUID: the same, of a process of user EUID.
sendFlowOf() {
    printf '{"process": {"pid": %d, "path": "%s", "starttime": 1}}\n' "$2" "$3" >&3
    printf '{"flow": {"id": "%s", "token": {"pid": %d, "euid": %d}, "direction": 2, "remote": {"host": "%s", "port": "%s"}, "local": {"host": "192.0.2.10", "port": "40000"}, "protocol": 6}}\n' \
        "$1" "$2" "$6" "$4" "$5" >&3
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

# At login on a desktop: the launcher starts Varnel with no terminal and no options; prompts are
# desktop notifications (a fake notification service on a private session bus records them and
# invokes their actions), withdrawn when the time to answer (6 s here) passes; prompts of one
# program queue as one; a second process answers through the agent's bus service, late, and the
# answer is saved and pushed.
scenarioDesktop() {
    local fetcher=/opt/e2e/bin/fetcher mailer=/opt/e2e/bin/mailer
    local notes=$WORK/notifications.jsonl
    settings false true
    mkdir -p "$WORK/ext/Contents"
    sed 's:<integer>120</integer>:<integer>6</integer>:' "$BUNDLE/Contents/Info.plist" \
        >"$WORK/ext/Contents/Info.plist"
    BUNDLE=$WORK/ext
    EXTENSION_ARGS=(--bundle "$BUNDLE")
    export VARNEL_EXTENSION_BUNDLE=$BUNDLE

    dbus-daemon --session --nofork --address="unix:path=$WORK/bus" 3>&- &
    BUS_PID=$!
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$WORK/bus
    waitFor 100 test -S "$WORK/bus" || { fail "the private session bus starts"; return; }
    /usr/bin/python3 "$(dirname "$0")/fake_notifications.py" "$notes" 3>&- 2>>"$WORK/notify.log" &
    NOTIFY_PID=$!
    waitFor 100 grep -qs ready "$notes" || { fail "the notification service starts"; return; }
    startExtension

    setsid "$BUILD/launcher/VarnelLauncher" \
        --bundle "$BUILD/Varnel.app/Contents/Library/LoginItems/VarnelLauncher.app" \
        3>&- </dev/null >>"$WORK/app.out" 2>>"$WORK/app.log"
    agentPid() {
        gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID org.varnel.Varnel 2>/dev/null |
            sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
    }
    agentRuns() { [[ -n $(agentPid) ]]; }
    waitFor 100 agentRuns && AGENT_PID=$(agentPid)
    check "the launcher starts the agent" test -n "$AGENT_PID"
    check "the agent pushes its settings" waitFor 100 logged "set filterOutbound true"

    # NAME FIELD VALUE...: the last Notify about program NAME, as JSON, has these values.
    lastNotify() {
        /usr/bin/python3 -c 'import json, sys
calls = [json.loads(l) for l in open(sys.argv[1])]
about = [c for c in calls if c["call"] == "Notify" and sys.argv[2] in c["summary"]]
print(json.dumps(about[-1]) if about else "")' "$notes" "$1"
    }
    notified() { lastNotify "$1" | grep -qF "$2"; }
    notificationId() { lastNotify "$1" | sed -n 's/.*"id": \([0-9]*\).*/\1/p'; }
    closed() { grep -qF "{\"call\": \"CloseNotification\", \"id\": $1}" "$notes"; }
    invoke() {
        gdbus call --session --dest org.freedesktop.Notifications \
            --object-path /org/freedesktop/Notifications \
            --method org.varnel.Test.FakeNotifications.Invoke "$1" "$2" >/dev/null
    }

    sendFlow f1 4801 "$fetcher" 203.0.113.7 443
    check "a prompt with no terminal becomes a notification" waitFor 100 notified fetcher Notify
    local note
    note=$(lastNotify fetcher)
    for text in "program: $fetcher" "user: 65534 (nobody)" "direction: outbound" \
        "remote: 203.0.113.7 port 443" "protocol: tcp" "LAN: no" "answer by " \
        '"actions": ["allow", "Allow", "block", "Block", "allow-port", "Allow port 443/tcp only", "block-port", "Block port 443/tcp only"]' \
        '"resident": true'; do
        check "the notification has '$text'" grep -qF "$text" <<<"$note"
    done
    local fetcherNote
    fetcherNote=$(notificationId fetcher)
    invoke "$fetcherNote" allow
    check "its Allow action allows the flow" waitAnswer f1 resume allow
    check "... saves the rule once" waitFor 100 ruleSavedOnce "$fetcher" PASS
    check "... and closes the notification" waitFor 100 closed "$fetcherNote"

    sendFlow f2 4802 "$mailer" 203.0.113.25 25
    check "the next program's prompt is notified" waitFor 100 notified mailer Notify
    local mailerNote
    mailerNote=$(notificationId mailer)
    check "unanswered, the flow is let through at the time limit" waitAnswer f2 resume allow
    check "... and the notification withdrawn" waitFor 100 closed "$mailerNote"

    sendFlow f3 4803 "$mailer" 203.0.113.26 25
    sendFlow f4 4804 "$mailer" 203.0.113.27 25
    check "a queued connection of the same program is shown as one prompt" \
        waitFor 100 notified mailer "mailer: 1 more connection waiting"
    local id answer
    id=$(varnel pending | sed -n 's:^\([0-9]*\)  /opt/e2e/bin/mailer .*1 more connection waiting.*:\1:p')
    check "varnelctl pending lists it" test -n "$id"
    answer=$(varnel answer "$id" block)
    check "varnelctl answer from another process settles it" waitAnswer f3 resume drop
    check "... says the first connection was let through already" \
        grep -q "already let through once" <<<"$answer"
    check "... the connection queued in the extension is decided by the rule" \
        waitAnswer f4 resume drop
    check "... the late answer's rule is pushed" pushedRules 0 2
    check "... and saved once" waitFor 100 ruleSavedOnce "$mailer" BLOCK
    check "... nothing waits any more" grep -q "^No prompts are waiting" <(varnel pending)
    check "... the decision is listed" grep -q "blocked /opt/e2e/bin/mailer" <(varnel pending)
    check "answering again says there is no such prompt" fails varnel answer "$id" allow
}

# Two users' agents registered at once: each is asked about its own user's programs only, and
# a program of a user without an agent goes to the newest administrator's (a member of the
# steering group). Needs root, to run the agents as two other users.
scenarioUsers() {
    ((EUID == 0)) || { echo "skipped: needs root"; exit 77; }
    local first=65534 second=65533 steering=nogroup
    mkdir -p "$WORK/ext/Contents"
    cat >"$WORK/ext/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>$SERVICE</string></dict>
  <key>VarnelClientRequirement</key><dict>
    <key>Executables</key><array><string>$(readlink -f "$APP")</string></array>
    <key>Groups</key><array><string>$steering</string></array>
  </dict>
</dict></plist>
PLIST
    BUNDLE=$WORK/ext
    EXTENSION_ARGS=(--bundle "$BUNDLE")
    chmod 0755 "$WORK" "$WORK/run"
    local gid
    gid=$(getent group "$steering" | cut -d: -f3)
    startAgentAs() {  # UID ANSWER: an agent of user UID answering every prompt with ANSWER
        local home=$WORK/home-$1
        mkdir -p "$home/varnel"
        printf '{"filterInbound": false, "filterOutbound": true}\n' >"$home/varnel/settings.json"
        chown -R "$1:$gid" "$home"
        setpriv --reuid="$1" --regid="$gid" --clear-groups env XDG_CONFIG_HOME="$home" \
            "$APP" --bundle "$BUNDLE" watch --log-stderr --answer "$2" 3>&- </dev/null \
            >>"$WORK/app-$1.out" 2>>"$WORK/app-$1.log" &
        AGENT_PIDS+=($!)
    }
    savedBy() {  # UID PATH ACTION: user UID's rules file holds the rule once
        RULES=$WORK/home-$1/varnel/rules.json ruleSavedOnce "$2" "$3"
    }
    startExtension
    startAgentAs "$first" deny
    check "the first user's agent registers" waitFor 100 logged "set filterOutbound true"
    startAgentAs "$second" allow
    registeredTwice() { (($(grep -c 'Varnel app registered' "$(LOG)") >= 2)); }
    check "the second user's agent registers" waitFor 100 registeredTwice
    sendFlowOf f1 4901 /opt/e2e/bin/fetcher 203.0.113.7 443 "$first"
    check "the first user's program is asked about in the first user's agent" \
        waitAnswer f1 resume drop
    check "... whose rules file keeps the answer" waitFor 100 savedBy "$first" /opt/e2e/bin/fetcher BLOCK
    sendFlowOf f2 4902 /opt/e2e/bin/mailer 203.0.113.25 25 "$second"
    check "the second user's program is asked about in the second user's agent" \
        waitAnswer f2 resume allow
    check "... whose rules file keeps the answer" waitFor 100 savedBy "$second" /opt/e2e/bin/mailer PASS
    check "neither agent saved the other's answer" \
        fails savedBy "$first" /opt/e2e/bin/mailer PASS
    sendFlowOf f3 4903 /opt/e2e/bin/syncer 203.0.113.40 443 4242
    check "a user without an agent is asked about in the newest administrator's agent" \
        waitAnswer f3 resume allow
}

case $SCENARIO in
    prompt) scenarioPrompt ;;
    restart) scenarioRestart ;;
    oneshot) scenarioOneshot ;;
    reconnect) scenarioReconnect ;;
    rules) scenarioRules ;;
    desktop) scenarioDesktop ;;
    users) scenarioUsers ;;
    *) echo "unknown scenario $SCENARIO"; exit 2 ;;
esac
if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed"
    exit 1
fi
echo "all checks passed"
