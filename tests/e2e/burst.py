"""Many TCP connections at once, for the fault tests.

serve PORT: accepts and closes connections forever, with a backlog deep enough for a burst.
connect ADDRESS PORT COUNT: opens COUNT sockets first (so that one scan of this process's file
descriptors tells the firewall who owns every one of them), starts all the connects without
blocking, and waits until each has completed or failed. With --phase-after S, a line "phase N"
tells the number connected after S seconds, and the wait then goes on. Gives up after
--deadline seconds. Prints "connected N of COUNT" and exits 0 only when every one connected.
"""

import argparse
import errno
import resource
import selectors
import socket
import sys
import time


def serve(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(8192)
    while True:
        connection, _ = listener.accept()
        connection.close()


def connect(address, port, count, deadline, phase_after):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    sockets = [socket.socket() for _ in range(count)]
    selector = selectors.DefaultSelector()
    for each in sockets:
        each.setblocking(False)
        if each.connect_ex((address, port)) not in (0, errno.EINPROGRESS):
            continue
        selector.register(each, selectors.EVENT_WRITE)
    start = time.monotonic()
    connected = failed = 0
    phase_written = phase_after is None
    while connected + failed < count and time.monotonic() - start < deadline:
        for key, _ in selector.select(timeout=0.1):
            selector.unregister(key.fileobj)
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected += 1
            else:
                failed += 1
        if not phase_written and time.monotonic() - start >= phase_after:
            print(f"phase {connected}", flush=True)
            phase_written = True
    if not phase_written:
        print(f"phase {connected}", flush=True)
    print(f"connected {connected} of {count}")
    return 0 if connected == count else 1


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    server = commands.add_parser("serve")
    server.add_argument("port", type=int)
    client = commands.add_parser("connect")
    client.add_argument("address")
    client.add_argument("port", type=int)
    client.add_argument("count", type=int)
    client.add_argument("--deadline", type=float, default=30.0)
    client.add_argument("--phase-after", type=float)
    args = parser.parse_args()
    if args.command == "serve":
        serve(args.port)
        return 0
    return connect(args.address, args.port, args.count, args.deadline, args.phase_after)


if __name__ == "__main__":
    sys.exit(main())
