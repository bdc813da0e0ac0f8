"""Client of tests/e2e/cache-e2e.sh: makes TCP connections from one process, so that the
kernel's verdict cache can answer all but its first connection to a destination.

  count HOST PORT N [MARK]     N connections one after another, each socket given the mark
                               MARK (SO_MARK) first when asked; prints "ok K refused R
                               timeout T" and the slowest failure in seconds
  race HOST PORT STOP OUT      connects until the file STOP exists (at most 60 s), half a
                               millisecond apart (each closed port waits in TIME_WAIT and is
                               not reused meanwhile); for each connection appends
                               "START_NS RESULT" to OUT, START_NS taken (CLOCK_MONOTONIC)
                               before connect() began
  hold HOST PORT READY GO OUT [HOST:PORT...]
                               connects once, creates READY, waits for the file GO (at most
                               60 s), then connects to HOST:PORT and to each further
                               destination, one line "HOST:PORT RESULT" each to OUT
  steps HOST PORT DIR N        N connections, the i-th once the file DIR/go-i exists (at most
                               60 s), its result written to DIR/result-i
"""

import os
import socket
import sys
import time

TIMEOUT = 2.0


def attempt(host, port, mark=None):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if mark is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
    s.settimeout(TIMEOUT)
    try:
        s.connect((host, port))
        return "ok"
    except ConnectionRefusedError:
        return "refused"
    except (socket.timeout, TimeoutError):
        return "timeout"
    except OSError as error:
        return "error:" + str(error.errno)
    finally:
        s.close()


def wait_for(path, seconds):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)


def main(argv):
    mode, host, port = argv[1], argv[2], int(argv[3])
    if mode == "count":
        results = {"ok": 0, "refused": 0, "timeout": 0}
        slowest = 0.0
        mark = int(argv[5], 0) if len(argv) > 5 else None
        for _ in range(int(argv[4])):
            start = time.monotonic()
            result = attempt(host, port, mark)
            results[result] = results.get(result, 0) + 1
            if result != "ok":
                slowest = max(slowest, time.monotonic() - start)
        print(f"ok {results['ok']} refused {results['refused']} timeout {results['timeout']}"
              f" slowest-failure {slowest:.3f}")
    elif mode == "race":
        stop, out = argv[4], argv[5]
        deadline = time.monotonic() + 60
        with open(out, "a", buffering=1) as log:
            while not os.path.exists(stop) and time.monotonic() < deadline:
                start = time.monotonic_ns()
                log.write(f"{start} {attempt(host, port)}\n")
                time.sleep(0.0005)
    elif mode == "hold":
        ready, go, out = argv[4], argv[5], argv[6]
        first = attempt(host, port)
        with open(ready, "w") as marker:
            marker.write(first + "\n")
        wait_for(go, 60)
        with open(out, "w") as log:
            for destination in [f"{host}:{port}"] + argv[7:]:
                where, _, number = destination.rpartition(":")
                log.write(f"{destination} {attempt(where, int(number))}\n")
    elif mode == "steps":
        directory = argv[4]
        for step in range(1, int(argv[5]) + 1):
            wait_for(f"{directory}/go-{step}", 60)
            result = attempt(host, port)
            with open(f"{directory}/result-{step}", "w") as out:
                out.write(result + "\n")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
