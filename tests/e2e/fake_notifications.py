#!/usr/bin/python3
"""A desktop notification service for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

Owns org.freedesktop.Notifications and records every Notify and CloseNotification call as a JSON
line in RECORD_FILE. The test drives it through org.varnel.Test.FakeNotifications on the same
object: Invoke(id, action) emits ActionInvoked, Dismiss(id) emits NotificationClosed with reason 2.
With --no-actions its capabilities leave out "actions".

usage: fake_notifications.py RECORD_FILE [--no-actions]
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="org.varnel.Test.FakeNotifications">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Dismiss"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"

record_path = sys.argv[1]
actions = "--no-actions" not in sys.argv[2:]
next_id = [1]
open_ids = set()


def record(entry):
    with open(record_path, "a") as out:
        out.write(json.dumps(entry) + "\n")


def emit(connection, name, signature, values):
    connection.emit_signal(None, PATH, IFACE, name, GLib.Variant(signature, values))


def on_call(connection, sender, path, interface, method, params, invocation):
    args = params.unpack()
    if method == "GetCapabilities":
        caps = ["body", "persistence"] + (["actions"] if actions else [])
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "varnel", "1", "1.2")))
    elif method == "Notify":
        app, replaces, icon, summary, body, action_list, hints, timeout = args
        nid = replaces if replaces in open_ids else next_id[0]
        if nid == next_id[0]:
            next_id[0] += 1
        open_ids.add(nid)
        record({"call": "Notify", "id": nid, "replaces": replaces, "summary": summary,
                "body": body, "actions": action_list, "resident": bool(hints.get("resident")),
                "timeout": timeout})
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        (nid,) = args
        record({"call": "CloseNotification", "id": nid})
        if nid in open_ids:
            open_ids.discard(nid)
            emit(connection, "NotificationClosed", "(uu)", (nid, 3))
        invocation.return_value(None)
    elif method == "Invoke":
        nid, key = args
        emit(connection, "ActionInvoked", "(us)", (nid, key))
        invocation.return_value(None)
    elif method == "Dismiss":
        (nid,) = args
        open_ids.discard(nid)
        emit(connection, "NotificationClosed", "(uu)", (nid, 2))
        invocation.return_value(None)


def on_bus(connection, name):
    for interface in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        connection.register_object(PATH, interface, on_call, None, None)


def on_name(connection, name):
    record({"call": "ready"})


Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *_: sys.exit(1))
GLib.MainLoop().run()
