# Shared setup of the end-to-end tests, sourced after setting TAG (unique, short: names the
# namespaces and the veth pair) and QUEUE. Namespace A holds the extension, its clients and
# servers; namespace B is the other end of a veth pair. Everything created here (namespaces,
# processes in PIDS and EXTENSION_PID, the scratch directory WORK) is removed on exit, whatever
# the outcome; the host's own namespace and its netfilter rules are never touched.
# The caller has checked for root and set BUILD and HERE.

EXTENSION=$BUILD/VarnelExtension.systemextension/Contents/MacOS/VarnelExtension
PYTHON=$(readlink -f /usr/bin/python3)
CURL=$(readlink -f "$(command -v curl)")
NOBODY=65534
NSA=${TAG}a
NSB=${TAG}b
ADDRESS_A=10.200.0.1
ADDRESS_B=10.200.0.2
WORK=$(mktemp -d /tmp/varnel-e2e.XXXXXX)
BUNDLE=$WORK/VarnelExtension.systemextension
SOCKET=$WORK/run/e2e.sock
PIDS=()
EXTENSION_ARGS=()  # further options of startExtension
EXTENSION_PID=
FAILURES=0

cleanup() {
    local pid
    for pid in "${PIDS[@]}" $EXTENSION_PID; do
        # A function run in the background (inA, inB) is a subshell whose command is its child:
        # end the child first, while it is still known as ours.
        pkill -CONT -P "$pid" 2>/dev/null
        pkill -P "$pid" 2>/dev/null
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    for pid in "${PIDS[@]}" $EXTENSION_PID; do
        wait "$pid" 2>/dev/null
    done
    ip netns delete "$NSA" 2>/dev/null
    ip netns delete "$NSB" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    FAILURES=$((FAILURES + 1))
}
pass() { echo "ok: $*"; }
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
fails() { ! "$@"; }

inA() { ip netns exec "$NSA" "$@"; }
inB() { ip netns exec "$NSB" "$@"; }
AS_NOBODY=(setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups)

# Runs the command until it succeeds, at most `tries` times 0.1 s apart.
waitFor() {
    local tries=$1
    shift
    local i
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# --- the extension and the stand-in application --------------------------------------------

# PROMPT_TIMEOUT: the test bundle's Info.plist, read by the extension when it starts.
writeBundle() {
    mkdir -p "$BUNDLE/Contents"
    cat >"$BUNDLE/Contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
    <key>NetworkExtension</key>
    <dict><key>NEMachServiceName</key><string>e2e</string></dict>
    <key>VarnelClientRequirement</key>
    <dict><key>Executables</key><array><string>$PYTHON</string></array></dict>
    <key>VarnelPromptTimeout</key>
    <integer>$1</integer>
</dict>
</plist>
EOF
}

# How the extension enters namespace A: `ip netns exec` gives it a mount namespace of its own
# with a fresh /sys (no cgroup hierarchy); a test may set this to keep the host's mounts.
EXTENSION_IN_A=(ip netns exec "$NSA")
startExtension() {
    VARNEL_RUNTIME_DIR=$WORK/run VARNEL_ROOT=$WORK/root \
        "${EXTENSION_IN_A[@]}" "$EXTENSION" --flows nfqueue --queue "$QUEUE" \
        --bundle "$BUNDLE" --log-stderr "${EXTENSION_ARGS[@]}" \
        >>"$WORK/extension.out" 2>>"$WORK/extension.log" &
    EXTENSION_PID=$!
    waitFor 100 test -S "$SOCKET" && waitFor 100 chainsInstalled ||
        { fail "the extension starts"; cat "$WORK/extension.log"; exit 1; }
}
stopExtension() {  # SIGNAL: waits for the exit and returns its status
    kill -s "$1" "$EXTENSION_PID"
    wait "$EXTENSION_PID"
    local status=$?
    EXTENSION_PID=
    rm -f "$SOCKET"
    return $status
}
rulesOfA() {
    local tool table
    for tool in iptables ip6tables; do
        for table in mangle filter; do inA "$tool" -w -t "$table" -S; done
    done
}
# Per family: the jumps from OUTPUT and INPUT to the queue's chains (mangle) and from OUTPUT to
# the reject chain (filter).
chainsInstalled() { [[ $(rulesOfA | grep -c -- '-j VARNEL_') -eq 6 ]]; }
noChainsLeft() { ! rulesOfA | grep -q VARNEL; }

# CONFIG JSON: sends it and disconnects; the settings stay in the extension.
push() {
    printf '%s\n' "$1" >"$WORK/config.json"
    "$PYTHON" "$HERE/fake_app.py" --socket "$SOCKET" --config "$WORK/config.json" ||
        { fail "push $1"; exit 1; }
}
# CONFIG JSON, then fake_app.py watch options: stays connected, answering prompts.
watchPrompts() {
    local config=$1
    shift
    printf '%s\n' "$config" >"$WORK/watch.json"
    rm -f "$WORK/ready" "$WORK/prompts" "$WORK/answered"
    "$PYTHON" "$HERE/fake_app.py" --socket "$SOCKET" --config "$WORK/watch.json" --watch \
        --ready "$WORK/ready" --prompts "$WORK/prompts" --answered "$WORK/answered" "$@" &
    WATCHER=$!
    PIDS+=("$WATCHER")
    waitFor 100 test -e "$WORK/ready" || { fail "the stand-in application connects"; exit 1; }
}
stopWatching() { kill "$WATCHER" 2>/dev/null; wait "$WATCHER" 2>/dev/null; }
lineCount() { [[ -e $1 ]] && wc -l <"$1" || echo 0; }
promptCount() { lineCount "$WORK/prompts"; }

# --- topology ------------------------------------------------------------------------------

makeTopology() {
    ip netns add "$NSA" && ip netns add "$NSB" || { echo "cannot create namespaces"; exit 1; }
    inA ip link set lo up
    inB ip link set lo up
    inA ip link add "${TAG}x" type veth peer name "${TAG}y" netns "$NSB"
    inA ip addr add "$ADDRESS_A/24" dev "${TAG}x"
    inB ip addr add "$ADDRESS_B/24" dev "${TAG}y"
    inA ip link set "${TAG}x" up
    inB ip link set "${TAG}y" up
    mkdir -p "$WORK/run" "$WORK/root" "$WORK/www"
    chmod 755 "$WORK" "$WORK/www"
}
listening() { ip netns exec "$1" ss -Htln "sport = :$2" | grep -q .; }
