"""Clients and a counting sink for the enforcement tests.

sink PORT FILE: receives UDP datagrams on every address (IPv4 and IPv6) of PORT forever and
keeps the number received so far in FILE.
send ADDRESS PORT COUNT: sends COUNT datagrams as fast as it can from one connected UDP socket,
then keeps it open for a second.
tcp ADDRESS PORT TIMEOUT: one TCP connect.
udp ADDRESS PORT TIMEOUT [--unconnected]: one datagram from a connected (or, with
--unconnected, an unbound sendto) socket, then waits for an answer or an error.
The clients print what they saw and when: "connected 0.003", "reply 0.002",
"ECONNREFUSED 0.001" (the errno's name), "timeout 4.000".
"""

import argparse
import errno
import os
import socket
import sys
import time


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def sink(port, path):
    receiver = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    receiver.bind(("::", port))
    count = 0
    while True:
        receiver.recv(65536)
        count += 1
        with open(path + ".new", "w") as f:
            f.write(f"{count}\n")
        os.replace(path + ".new", path)


def send(address, port, count):
    sender = socket.socket(family_of(address), socket.SOCK_DGRAM)
    sender.connect(socket.getaddrinfo(address, port, family_of(address))[0][4])
    for i in range(count):
        sender.send(f"datagram {i}".encode())
    # The socket outlives the burst for a moment, so that the firewall finds its owner.
    time.sleep(1)
    return 0


def report(outcome, start):
    print(f"{outcome} {time.monotonic() - start:.3f}")
    return 0


def outcome_of(error):
    return errno.errorcode.get(error.errno, str(error.errno)) if error.errno else "error"


def tcp(address, port, timeout):
    start = time.monotonic()
    client = socket.socket(family_of(address), socket.SOCK_STREAM)
    client.settimeout(timeout)
    try:
        client.connect(socket.getaddrinfo(address, port, family_of(address))[0][4])
    except socket.timeout:
        return report("timeout", start)
    except OSError as error:
        return report(outcome_of(error), start)
    return report("connected", start)


def udp(address, port, timeout, unconnected):
    start = time.monotonic()
    client = socket.socket(family_of(address), socket.SOCK_DGRAM)
    client.settimeout(timeout)
    peer = socket.getaddrinfo(address, port, family_of(address))[0][4]
    try:
        if unconnected:
            client.sendto(b"question", peer)
        else:
            client.connect(peer)
            client.send(b"question")
        client.recv(65536)
    except socket.timeout:
        return report("timeout", start)
    except OSError as error:
        return report(outcome_of(error), start)
    return report("reply", start)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("sink")
    command.add_argument("port", type=int)
    command.add_argument("file")
    command = commands.add_parser("send")
    command.add_argument("address")
    command.add_argument("port", type=int)
    command.add_argument("count", type=int)
    command = commands.add_parser("tcp")
    command.add_argument("address")
    command.add_argument("port", type=int)
    command.add_argument("timeout", type=float)
    command = commands.add_parser("udp")
    command.add_argument("address")
    command.add_argument("port", type=int)
    command.add_argument("timeout", type=float)
    command.add_argument("--unconnected", action="store_true")
    args = parser.parse_args()
    if args.command == "sink":
        return sink(args.port, args.file)
    if args.command == "send":
        return send(args.address, args.port, args.count)
    if args.command == "tcp":
        return tcp(args.address, args.port, args.timeout)
    return udp(args.address, args.port, args.timeout, args.unconnected)


if __name__ == "__main__":
    sys.exit(main())
