#!/usr/bin/env python3
"""The Python peer against the kivtrans2 tool, both ways, over TCP and through a
directory, and the datagrams of discovery and notification.

    KIVTRANS2_TOOL=build/lnx/tools/kivtrans2/kivtrans2 python3 interop_test.py

Everything stays on 127.0.0.0/8; discovery broadcasts go to 127.255.255.255.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kivtrans2_peer as peer  # noqa: E402

TOOL = os.environ.get("KIVTRANS2_TOOL", "kivtrans2")
BROADCAST = "127.255.255.255"
D7 = b"\xd7"

# Texts that exercise the encodings: an empty text, a text that begins with the
# marker, keywords as data, a lone CR (safe over TCP), bytes above 0x7F.
TEXTS = [b"hello", b"", D7 + b"x", b"@end", b"@emptystring", b"caf\xe9 \x01\x02"]
TCP_TEXTS = TEXTS + [b"cr\rinside"]


def free_port():
    """A port free for TCP and UDP alike."""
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


def wait_until(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


class Tool:
    """`kivtrans2 serve` as a process; stopped by SIGINT."""

    def __init__(self, *args):
        tcp = ["--broadcast", BROADCAST, "--seek-timeout", "100"] if "--dir" not in args else []
        self.proc = subprocess.Popen([TOOL, "serve", *tcp, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = b""
        self._reader = threading.Thread(target=self._read_err, daemon=True)
        self._reader.start()
        line = self._read_stdout_line(20.0)
        if not line.startswith(b"ready"):
            self.stop()
            raise RuntimeError("the server did not start: %r %r" % (line, self.err))

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            self.err += chunk

    def _read_stdout_line(self, timeout):
        line = b""
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                byte = os.read(fd, 1)
                if not byte:
                    break
                line += byte
        return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


def run_tool(*args, stdin=b""):
    return subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=60)


def tool_lines(texts):
    """The tool's request takes its lines from argv; NUL cannot pass there."""
    return [os.fsdecode(t) for t in texts]


class PythonClientToolServer(unittest.TestCase):
    """The Python client asks the C++ server."""

    def test_tcp_request_list_and_codes(self):
        port = free_port()
        server = Tool("--port", str(port), "--key", "py-interop")
        try:
            entries = peer.request(TCP_TEXTS, port=port, priority=2,
                                   control_lines=[peer.CS_END])
            # The echo server answers data with data and @cs-end as a control line.
            self.assertEqual([peer.entry_text(e) for e in entries], TCP_TEXTS + [b"@cs-end"])
            self.assertTrue(all(peer.is_data(e) for e in entries[:-1]))
            self.assertEqual(entries[-1], peer.CS_END)
            # Several requests on one connection, each with a code of its own.
            with peer.TcpConnection("127.0.0.1", port) as connection:
                for n in range(3):
                    entries = connection.request([b"again %d" % n], priority=1 + n)
                    self.assertEqual(entries, [D7 + b"again %d" % n])
        finally:
            self.assertEqual(server.stop(), 0)
        log = server.err.decode("latin-1")
        self.assertIn("served priority=2", log)
        self.assertIn("served priority=3", log)

    def test_datagrams(self):
        port = free_port()
        server = Tool("--port", str(port), "--key", "py-seek")
        try:
            found = peer.seek("py-seek", port, BROADCAST, window=2.0)  # generous under load
            self.assertEqual(len(found), 1, found)
            ip, name = found[0]
            self.assertTrue(ip and name)
            self.assertEqual(peer.seek("other key", port, BROADCAST, window=0.3), [])
            peer.notify('cache "flushed"', "127.0.0.1", port)
            self.assertTrue(wait_until(lambda: b"notification" in server.err), server.err)
        finally:
            server.stop()
        self.assertIn(b'notification data="cache \\"flushed\\""', server.err)

    def test_files(self):
        with tempfile.TemporaryDirectory() as directory:
            server = Tool("--dir", directory)
            try:
                entries = peer.fs_request(TEXTS, directory, priority=3,
                                          control_lines=[peer.CS_END, b"@own"])
                self.assertEqual([peer.entry_text(e) for e in entries],
                                 TEXTS + [b"@cs-end", b"@own"])
                self.assertEqual(sorted(os.listdir(directory)), ["KivServer.net"])
            finally:
                self.assertEqual(server.stop(), 0)
            self.assertIn(b"served priority=3", server.err)
            # No server: the window ends without a marker, the request is withdrawn.
            with self.assertRaises(peer.NoAnswer):
                peer.fs_request([b"x"], directory, window=0.3)
            self.assertEqual(os.listdir(directory), [])

    def test_refused_and_silent(self):
        with self.assertRaises(ConnectionRefusedError):
            peer.request([b"x"], port=free_port())
        # A listener that never answers: given up after one window.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            with self.assertRaises(peer.NoAnswer):
                peer.request([b"x"], port=silent.getsockname()[1], window=0.3)


class ToolClientPythonServer(unittest.TestCase):
    """The C++ client asks the Python server."""

    def prefixed(self, request):
        self.seen.append(request)
        return [peer.data(b"py: " + t) if peer.is_data(e) or not e else e
                for e, t in zip(request.entries, request.texts())]

    def setUp(self):
        self.seen = []

    def test_tcp(self):
        server = peer.Server(self.prefixed, port=free_port(), key="py-server",
                             host="127.0.0.1").start()
        try:
            texts = [t for t in TEXTS if b"\x00" not in t]
            r = run_tool("request", "--port", str(server.port), "--priority", "2", "--",
                         *tool_lines(texts), "@cs-end")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, b"".join(b"py: " + t + b"\n" for t in texts)
                             + b"@cs-end\n")
            request = self.seen[0]
            self.assertEqual(request.priority, 2)
            # The tool's client sends an empty text as @emptystring, stored empty.
            self.assertEqual(request.entries[1], b"")
            self.assertEqual(request.texts(), texts + [b"@cs-end"])
            self.assertEqual(request.entries[-1], peer.CS_END)
            # The next request of the process carries the next code.
            r = run_tool("request", "--port", str(server.port), "one", "two")
            self.assertEqual(r.stdout, b"py: one\npy: two\n")
            self.assertEqual(self.seen[1].code, 0)  # a new process starts at 0
        finally:
            server.stop()

    def test_priorities(self):
        server = peer.Server(self.prefixed, port=free_port(), host="127.0.0.1")
        server.hold()
        server.start()
        try:
            clients = [subprocess.Popen([TOOL, "request", "--port", str(server.port),
                                         "--priority", str(p), "p%d" % p],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                       for p in (3, 2, 1)]
            self.assertTrue(wait_until(lambda: server.queued() == 3), server.queued())
            server.release()
            for c in clients:
                out, err = c.communicate(timeout=30)
                self.assertEqual(c.returncode, 0, err)
        finally:
            server.stop()
        self.assertEqual([r.texts() for r in self.seen], [[b"p1"], [b"p2"], [b"p3"]])

    def test_datagrams(self):
        notes = []
        server = peer.Server(self.prefixed, port=free_port(), key="py-found",
                             host="127.0.0.1", on_notification=notes.append).start()
        try:
            r = run_tool("seek", "--port", str(server.port), "--key", "py-found",
                         "--broadcast", BROADCAST, "--timeout", "2000")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, (peer.local_ip() + "\t" + socket.gethostname()
                                        + "\n").encode())
            r = run_tool("seek", "--port", str(server.port), "--key", "py-Found",
                         "--broadcast", BROADCAST, "--timeout", "300")
            self.assertEqual(r.returncode, 1)
            r = run_tool("notify", "--port", str(server.port), "tool says hi")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(wait_until(lambda: notes == [b"tool says hi"]), notes)
            # A C++ server with the Python server's key on this machine gives up.
            r = run_tool("serve", "--port", str(server.port), "--key", "py-found",
                         "--broadcast", BROADCAST, "--seek-timeout", "300")
            self.assertEqual(r.returncode, 3, r.stderr)
        finally:
            server.stop()

    def test_files(self):
        with tempfile.TemporaryDirectory() as directory:
            server = peer.Server(self.prefixed, directory=directory).start()
            try:
                r = run_tool("request", "--dir", directory, "--priority", "3", "--",
                             *tool_lines(TEXTS), "@cs-end")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, b"".join(b"py: " + t + b"\n" for t in TEXTS)
                                 + b"@cs-end\n")
                self.assertEqual(self.seen[0].priority, 3)
                # In a file an empty text is the marker alone.
                self.assertEqual(self.seen[0].entries[1], D7)
                self.assertEqual(sorted(os.listdir(directory)), ["KivServer.net"])
            finally:
                server.stop()
            self.assertEqual(os.listdir(directory), [])
            # The marker gone, the tool's client gives up (exit status 6).
            r = run_tool("request", "--dir", directory, "--timeout", "300", "x")
            self.assertEqual(r.returncode, 6, r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
