"""A stand-in for the main application in the end-to-end tests.

Connects to the extension's control socket, registers, sends the settings and rules of a JSON
file ({"outbound": [...], "inbound": [...], "filterInbound": bool, "filterOutbound": bool,
"options": {"dns": bool, ...}}), and waits until the extension has taken them. With --watch
it stays connected and answers every prompt with --answer after --delay seconds, appending
each prompt's params to --prompts as one JSON line (and a line to --answered once the answer
is sent); with --narrow the answer's rule names no real program (inbound: no used port), so it
settles the prompted flow and nothing after it. For fault tests the answer may be "garbage" (a
reply of the wrong types), "notjson" (a line that is not JSON) or "none" (never answered). The
extension admits it only when its bundle's Info.plist lists this interpreter's executable.
"""

import argparse
import json
import socket
import sys
import time

ASK = ("askUserWithPath:uid:rpath:direction:remoteAddress:localPort:remotePort:"
       "socketProtocol:isLAN:notificationResponseRule:")
OPTION_DEFAULTS = {"dns": True, "root": True, "lan": True, "system": True,
                   "rapportd": True, "dynports": True}


class Channel:
    def __init__(self, path, deadline):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(deadline)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1

    def send(self, message):
        message["jsonrpc"] = "2.0"
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def notify(self, method, params):
        self.send({"method": method, "params": params})

    def request(self, method, params):
        ident = self.next_id
        self.next_id += 1
        self.send({"id": ident, "method": method, "params": params})
        while True:
            message = self.receive()
            if message.get("id") == ident and "method" not in message:
                if "error" in message:
                    raise SystemExit(f"fake_app: {method} failed: {message['error']}")
                return message["result"]

    def receive(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("fake_app: the extension closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def answer_for(params, allow, narrow):
    path, direction, local_port, protocol = params[0], params[3], params[5], params[7]
    if narrow:
        # The verdict settles the prompted flow only: the rule names no real program, or (for
        # an inbound flow) a local port nothing listens on.
        path += ".nothing"
        local_port = "1" if local_port is not None else None
    if direction == "1":
        rule = {"serviceName": [path.rsplit("/", 1)[-1]], "remoteAddress": ["any"]}
        if local_port is not None:
            rule["localPorts"] = [local_port]
        if protocol is not None:
            rule["socketProtocols"] = [protocol]
        if allow:
            rule["action"] = ["PASS"]
        return [[rule], "PASS" if allow else "BLOCK", None]
    return [None, None, {"path": path, "action": "PASS" if allow else "BLOCK"}]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--watch", action="store_true")
    parser.add_argument("--answer", choices=["allow", "deny", "garbage", "notjson", "none"],
                        default="allow")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--narrow", action="store_true")
    parser.add_argument("--prompts")
    parser.add_argument("--ready")
    parser.add_argument("--answered")
    args = parser.parse_args()

    with open(args.config) as f:
        config = json.load(f)
    options = dict(OPTION_DEFAULTS, **config.get("options", {}))

    channel = Channel(args.socket, 10.0)
    if channel.request("register:", []) != [True]:
        raise SystemExit("fake_app: registration refused")
    channel.notify("sendAllRulesToSysexWithOutbound:inbound:",
                   [config.get("outbound", []), config.get("inbound", [])])
    channel.notify("sendOutboundOptionsToSysExWithDns:root:lan:system:",
                   [options["dns"], options["root"], options["lan"], options["system"]])
    channel.notify("sendInboundOptionsToSysExWithRapportd:dynports:",
                   [options["rapportd"], options["dynports"]])
    channel.notify("setInboundFirewallStatusWithFilterInbound:",
                   [config.get("filterInbound", False)])
    channel.notify("setOutboundFirewallStatusWithFilterOutbound:",
                   [config.get("filterOutbound", False)])
    # Calls on one connection are served in order: once this is answered, all of the above
    # has been applied.
    status = channel.request("getOutboundFirewallStatus:", [])
    if status != [config.get("filterOutbound", False)]:
        raise SystemExit(f"fake_app: the extension reports {status}")
    if args.ready:
        open(args.ready, "w").close()
    if not args.watch:
        return 0

    channel.sock.settimeout(None)
    while True:
        message = channel.receive()
        if message.get("method") != ASK:
            continue
        if args.prompts:
            with open(args.prompts, "a") as f:
                f.write(json.dumps(message["params"]) + "\n")
        if args.answer == "none":
            continue
        time.sleep(args.delay)
        if args.answer == "notjson":
            channel.sock.sendall(b"}{ this is not an answer\n")
        elif args.answer == "garbage":
            channel.send({"id": message["id"], "result": [42, {"verdict": True}, "PASS"]})
        else:
            channel.send({"id": message["id"],
                          "result": answer_for(message["params"], args.answer == "allow",
                                               args.narrow)})
        if args.answered:
            with open(args.answered, "a") as f:
                f.write(f"{message['id']}\n")


if __name__ == "__main__":
    sys.exit(main())
