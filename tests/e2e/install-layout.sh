#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the layout the system expects: the
# bundles, the links, the systemd unit and the autostart entry, with paths of that prefix.
#
# usage: install-layout.sh BUILD_DIR
set -uo pipefail
BUILD=$1
PREFIX=$(mktemp -d /tmp/varnel-install.XXXXXX)
trap 'rm -rf "$PREFIX"' EXIT
FAILURES=0
expect() {
    if ! "$@"; then
        echo "FAIL: $*"
        FAILURES=$((FAILURES + 1))
    fi
}

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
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
expect grep -q "<string>$PREFIX/$APP/MacOS/Varnel</string>" "$PREFIX/$EXT/Info.plist"
expect "$PREFIX/sbin/VarnelExtension" --help >/dev/null
exit $((FAILURES > 0))
