#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the layout the system expects: the
# bundles, the links, the systemd unit and the autostart entry, with paths of that prefix.
# As root it also checks who may steer the installed extension: the install creates the group
# its Info.plist names (a scratch group here, removed on exit), and the installed varnelctl is
# refused to an ordinary user and served to a member of that group.
#
# usage: install-layout.sh BUILD_DIR
set -uo pipefail
BUILD=$1
PREFIX=$(mktemp -d /tmp/varnel-install.XXXXXX)
# A group of this run's own (group names are at most 32 characters).
GROUP=varnel-il-$$
NOBODY=65534
EXTENSION_PID=
cleanup() {
    exec 3>&- 2>/dev/null
    if [[ -n $EXTENSION_PID ]]; then
        kill "$EXTENSION_PID" 2>/dev/null
        wait "$EXTENSION_PID" 2>/dev/null
    fi
    if [[ $(id -u) -eq 0 ]] && getent group "$GROUP" >/dev/null; then
        groupdel "$GROUP"
    fi
    rm -rf "$PREFIX"
}
trap cleanup EXIT
FAILURES=0
expect() {
    if ! "$@"; then
        echo "FAIL: $*"
        FAILURES=$((FAILURES + 1))
    fi
}
fails() { ! "$@"; }

VARNEL_CLIENT_GROUP=$GROUP cmake --install "$BUILD" --prefix "$PREFIX" >"$PREFIX.log" 2>&1 ||
    { cat "$PREFIX.log"; rm -f "$PREFIX.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$PREFIX.log"
EXT=lib/varnel/VarnelExtension.systemextension/Contents
APP=lib/varnel/Varnel.app/Contents
LAUNCHER=$APP/Library/LoginItems/VarnelLauncher.app/Contents
for file in "$EXT/Info.plist" "$EXT/MacOS/VarnelExtension" "$APP/Info.plist" "$APP/MacOS/Varnel" \
    "$LAUNCHER/Info.plist" "$LAUNCHER/MacOS/VarnelLauncher" \
    lib/systemd/system/varnel-extension.service etc/xdg/autostart/varnel-launcher.desktop; do
    expect test -s "$PREFIX/$file"
done
for link in sbin/VarnelExtension bin/Varnel bin/varnelctl; do
    expect test -L "$PREFIX/$link"
    expect test -x "$PREFIX/$link"
done
expect test "$(readlink -f "$PREFIX/sbin/VarnelExtension")" = "$PREFIX/$EXT/MacOS/VarnelExtension"
expect grep -qx "ExecStart=$PREFIX/$EXT/MacOS/VarnelExtension --flows nfqueue" \
    "$PREFIX/lib/systemd/system/varnel-extension.service"
expect grep -qx "RuntimeDirectoryMode=0750" "$PREFIX/lib/systemd/system/varnel-extension.service"
expect grep -q "<string>$PREFIX/$APP/MacOS/Varnel</string>" "$PREFIX/$EXT/Info.plist"
expect grep -A2 -q "<key>Groups</key>" "$PREFIX/$EXT/Info.plist"
expect grep -q "<string>$GROUP</string>" "$PREFIX/$EXT/Info.plist"
expect "$PREFIX/sbin/VarnelExtension" --help >/dev/null

if [[ $(id -u) -ne 0 ]]; then
    echo "not root: the user gate of the installed layout is not checked"
    exit $((FAILURES > 0))
fi

# --- who may steer the installed extension -------------------------------------------------
expect getent group "$GROUP" >/dev/null
GID=$(getent group "$GROUP" | cut -d: -f3)
chmod 755 "$PREFIX"
RUN=$PREFIX/run
mkfifo "$PREFIX/flows"
exec 3<>"$PREFIX/flows"
VARNEL_RUNTIME_DIR=$RUN VARNEL_ROOT=$PREFIX/root "$PREFIX/sbin/VarnelExtension" \
    --flows "$PREFIX/flows" --stay --log-stderr 3>&- >/dev/null 2>"$PREFIX/extension.log" &
EXTENSION_PID=$!
SERVICE=$(grep -A1 NEMachServiceName "$PREFIX/$EXT/Info.plist" | sed -n 's:.*<string>\(.*\)</string>.*:\1:p')
SOCKET=$RUN/$SERVICE.sock
for _ in $(seq 100); do [[ -S $SOCKET ]] && break; sleep 0.1; done
expect test -S "$SOCKET"
expect test "$(stat -c '%a %g' "$RUN")" = "750 $GID"
expect test "$(stat -c '%a %u %g' "$SOCKET")" = "660 0 $GID"

# CREDENTIALS...: runs the installed varnelctl status as that user.
ctlAs() {
    env -i PATH=/usr/bin:/bin VARNEL_RUNTIME_DIR="$RUN" HOME=/nonexistent \
        XDG_CONFIG_HOME=/nonexistent DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
        setpriv "$@" "$PREFIX/bin/varnelctl" status
}
expect ctlAs --reuid=0 --regid=0 --clear-groups >/dev/null
expect fails ctlAs --reuid=$NOBODY --regid=$NOBODY --clear-groups >/dev/null 2>&1
expect ctlAs --reuid=$NOBODY --regid=$NOBODY --groups="$GID" >/dev/null
expect ctlAs --reuid=$NOBODY --regid="$GID" --clear-groups >/dev/null
# A member of the group with another program: refused at accept.
STRANGER=$(env -i PATH=/usr/bin:/bin setpriv --reuid=$NOBODY --regid=$NOBODY --groups="$GID" \
    python3 -c "
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
try:
    s.sendall(b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getOutboundFirewallStatus:\",\"params\":[]}\n')
    print('answered' if s.recv(4096) else 'closed')
except (BrokenPipeError, ConnectionResetError):
    print('closed')" "$SOCKET" 2>&1)
expect test "$STRANGER" = closed
expect grep -q "Refused a connection from pid .* (uid $NOBODY, $(readlink -f /usr/bin/python3))" \
    "$PREFIX/extension.log"
if ((FAILURES > 0)); then cat "$PREFIX/extension.log"; fi
exit $((FAILURES > 0))
