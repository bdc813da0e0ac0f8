#!/usr/bin/env python3
"""Drives a running VarnelExtension (replaying flows, no root needed) over its control socket
with calls that must be refused: every malformed call is answered or logged as the wire format
says, changes nothing, and leaves the connection serving; a process that is not the main
application is refused at accept and changes nothing.

usage: control-e2e.py EXTENSION_EXECUTABLE
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

EXTENSION = sys.argv[1]
SERVICE = "control-e2e"
failures = []


def check(what, condition):
    print(("ok: " if condition else "FAIL: ") + what)
    if not condition:
        failures.append(what)


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1

    def send_line(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def read_message(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, method, params):
        self.next_id += 1
        self.send_line(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                   "params": params}) + "\n")
        return self.read_message()

    def notify(self, method, params):
        self.send_line(json.dumps({"jsonrpc": "2.0", "method": method, "params": params}) + "\n")

    def closed_by_peer(self):
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True


def main():
    work = tempfile.mkdtemp(prefix="varnel-control-e2e.")
    extension = None
    try:
        bundle = os.path.join(work, "VarnelExtension.systemextension")
        os.makedirs(os.path.join(bundle, "Contents"))
        with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as plist:
            plist.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>{SERVICE}</string></dict>
<key>VarnelClientRequirement</key><dict><key>Executables</key>
<array><string>{os.path.realpath(sys.executable)}</string></array></dict>
</dict></plist>
""")
        trace = os.path.join(work, "flows")
        os.mkfifo(trace)
        log_path = os.path.join(work, "extension.log")
        environment = dict(os.environ, VARNEL_RUNTIME_DIR=os.path.join(work, "run"),
                           VARNEL_ROOT=os.path.join(work, "root"))
        with open(log_path, "w") as log:
            extension = subprocess.Popen(
                [EXTENSION, "--bundle", bundle, "--flows", trace, "--stay", "--log-stderr"],
                stdout=subprocess.DEVNULL, stderr=log, env=environment)
        # Keep the trace open (and empty) so the replay waits instead of ending.
        trace_writer = open(trace, "w")
        socket_path = os.path.join(work, "run", SERVICE + ".sock")
        if not wait_for(lambda: os.path.exists(socket_path)):
            check("the extension listens", False)
            return

        def log_text():
            with open(log_path) as log:
                return log.read()

        app = Client(socket_path)
        check("register: replies true", app.request("register:", [])["result"] == [True])
        app.notify("setOutboundFirewallStatusWithFilterOutbound:", [True])
        app.notify("sendOutboundRulesToSysexWithOutbound:", [[{"uid": "7", "action": "PASS"}]])

        malformed = [
            ("not JSON", b"{nope\n", -32700),
            ("not a JSON-RPC message", b'{"hello": 1}\n', -32600),
            ("unknown method", {"method": "dropEverything", "params": []}, -32601),
            ("number where a text is due",
             {"method": "sendOutboundRulesToSysexWithOutbound:", "params": [[{"uid": 7}]]}, -32602),
            ("rule list holding a non-object",
             {"method": "sendOutboundRulesToSysexWithOutbound:", "params": [["uid"]]}, -32602),
            ("inbound value not a list of texts",
             {"method": "sendInboundRulesToSysexWithInbound:",
              "params": [[{"remoteAddress": "any"}]]}, -32602),
            ("inbound list holding a number",
             {"method": "sendAllRulesToSysexWithOutbound:inbound:",
              "params": [[], [{"localPorts": [22]}]]}, -32602),
            ("wrong number of params",
             {"method": "setOutboundFirewallStatusWithFilterOutbound:", "params": [False, True]},
             -32602),
            ("text for a Boolean",
             {"method": "sendOutboundOptionsToSysExWithDns:root:lan:system:",
              "params": ["no", True, True, True]}, -32602),
            ("params not an array",
             {"method": "setOutboundFirewallStatusWithFilterOutbound:", "params": False}, -32600),
        ]
        for name, message, code in malformed:
            if isinstance(message, bytes):
                app.send_line(message)
            else:
                app.send_line(json.dumps(dict(message, jsonrpc="2.0", id=99)) + "\n")
            reply = app.read_message()
            check(f"{name} is refused with {code}",
                  reply is not None and reply.get("error", {}).get("code") == code)
        # A line of a million nested arrays, far below the line limit: refused before it is
        # parsed, and the extension lives on.
        depth = 1000000
        app.send_line('{"jsonrpc":"2.0","id":98,"method":"sendInboundRulesToSysexWithInbound:",'
                      '"params":' + "[" * depth + "]" * depth + "}\n")
        reply = app.read_message()
        check("a line nested a million levels deep is refused with -32600",
              reply is not None and reply.get("error", {}).get("code") == -32600)
        check("the extension survives deep nesting", extension.poll() is None)

        # The same as notifications: logged, not applied.
        app.notify("setOutboundFirewallStatusWithFilterOutbound:", ["false"])
        app.notify("removeAllRules", [1])

        check("the connection still serves",
              app.request("getOutboundFirewallStatus:", []) ==
              {"jsonrpc": "2.0", "id": app.next_id, "result": [True]})

        # A process that is not the main application is refused at accept.
        stranger = subprocess.run(
            ["socat", "-t", "2", "-", "UNIX-CONNECT:" + socket_path],
            input=b'{"jsonrpc":"2.0","id":1,"method":"getOutboundFirewallStatus:","params":[]}\n'
                  b'{"jsonrpc":"2.0","method":"removeAllRules","params":[]}\n'
                  b'{"jsonrpc":"2.0","method":"setOutboundFirewallStatusWithFilterOutbound:",'
                  b'"params":[false]}\n', capture_output=True, timeout=20)
        check("a stranger gets no answer", stranger.stdout == b"")

        # An over-long line closes its connection, and only that one.
        long_line = Client(socket_path)
        try:
            long_line.send_line(b'{"jsonrpc":"2.0","method":"printRules","params":["' +
                                b"x" * (16 * 1024 * 1024 + 16))
        except (BrokenPipeError, ConnectionResetError):
            pass
        check("an over-long line closes its connection", long_line.closed_by_peer())

        # A line cut off by the end of the stream is never applied.
        cut = Client(socket_path)
        cut.send_line(b'{"jsonrpc":"2.0","method":"removeAllRules","params":[]')
        cut.sock.shutdown(socket.SHUT_WR)
        check("a line cut off by EOF ends its connection", cut.closed_by_peer())

        check("filtering is still on",
              app.request("getOutboundFirewallStatus:", [])["result"] == [True])
        app.notify("printRules", [])
        check("the listing arrives", wait_for(lambda: "END OF RULES" in log_text()))
        text = log_text()
        listing = text[text.rindex("OUTBOUND RULESET"):]
        check("the outbound ruleset is exactly the one pushed",
              listing.count("RULE ") == 1 and '["action": "PASS", "uid": "7"]' in listing)
        check("nothing was cleared", "ruleset cleared" not in text)
        check("every refused notification is logged",
              "Ignored the notification setOutboundFirewallStatusWithFilterOutbound:" in text and
              "Ignored the notification removeAllRules" in text)
        trace_writer.close()
    finally:
        if extension is not None:
            extension.terminate()
            extension.wait(timeout=10)
        if failures:
            with open(os.path.join(work, "extension.log")) as log:
                print(log.read())
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


main()
