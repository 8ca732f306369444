#!/usr/bin/env python3
"""Runs an example against a `kivtrans2 serve` of its own.

    run_with_server.py TOOL KEY EXPECTED COMMAND...

Starts TOOL serve on a free port with the key KEY (discovery on
127.255.255.255), runs COMMAND with every "{port}" replaced by that port, and
succeeds when COMMAND exits 0 and printed the line EXPECTED.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import time


def free_port():
    while True:
        with socket.socket() as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("", port))
                return port
            except OSError:
                continue


def main():
    tool, key, expected, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    port = str(free_port())
    server = subprocess.Popen([tool, "serve", "--port", port, "--key", key, "--broadcast",
                               "127.255.255.255", "--seek-timeout", "100"],
                              stdout=subprocess.PIPE)
    try:
        ready = b""
        deadline = time.monotonic() + 20
        while not ready.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([server.stdout], [], [], 0.1)[0]:
                byte = os.read(server.stdout.fileno(), 1)
                if not byte:
                    break
                ready += byte
        if not ready.startswith(b"ready"):
            print("the server did not start", file=sys.stderr)
            return 1
        run = subprocess.run([a.replace("{port}", port) for a in command],
                             capture_output=True, timeout=60)
        sys.stdout.write(run.stdout.decode(errors="replace"))
        sys.stderr.write(run.stderr.decode(errors="replace"))
        if run.returncode != 0:
            print("exit status %d" % run.returncode, file=sys.stderr)
            return 1
        if expected not in run.stdout.decode(errors="replace").splitlines():
            print("expected the line %r" % expected, file=sys.stderr)
            return 1
        return 0
    finally:
        server.send_signal(signal.SIGINT)
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdout.close()


if __name__ == "__main__":
    sys.exit(main())
