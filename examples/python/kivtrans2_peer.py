#!/usr/bin/env python3
"""A KivTrans2 peer in Python, standard library only, written from docs/PROTOCOL.md.

Client side:
    request(lines, port=2000)                    one request over TCP
    TcpConnection(host, port).request(lines)     several requests on one connection
    fs_request(lines, directory)                 one request through a shared directory
    seek(key, port)                              servers that use a key (UDP broadcast)
    notify(data, host, port)                     a one-way notification (UDP)

Server side:
    Server(handler, port=2000, key="").start()           TCP with discovery
    Server(handler, directory="/shared/dir").start()     FS mode

Texts are bytes, one byte per character, as on the wire. A request or answer
is a list of entries; entry_text() gives an entry's text and is_data() tells a
data entry from a control entry such as b"@cs-end".

Run as a program it offers the same commands as a tiny kivtrans2 tool:
    kivtrans2_peer.py serve [--port P] [--key K] [--dir DIR] [--prefix TEXT]
    kivtrans2_peer.py request [--host H] [--port P] [--dir DIR] [--priority N] LINE...
    kivtrans2_peer.py seek [--port P] [--key K] [--broadcast ADDR]
    kivtrans2_peer.py notify [--host H] [--port P] DATA
"""

import argparse
import fcntl
import itertools
import os
import random
import signal
import socket
import struct
import sys
import threading
import time

MARKER = b"\xd7"  # first byte of every data line
REQUEST = b"@request"
COD = b"@cod "
PRIOR = b"@prior"
EMPTYSTRING = b"@emptystring"
CS_END = b"@cs-end"
END = b"@end"
ANSWER = b"@answer"
MARKER_FILE = "KivServer.net"

DEFAULT_PORT = 2000
ANSWER_WINDOW = 8.0  # seconds without a line before a client gives up
SEEK_WINDOW = 1.0  # seconds of silence that end a search
TICK = 0.025  # a server answers one request per tick
MAX_LINE = 1024 * 1024  # the longest TCP line the library accepts


class ProtocolError(Exception):
    """The peer broke the protocol (a code that does not convert, a line too long)."""


class NoAnswer(Exception):
    """The exchange was given up: no answer within the answer window."""


# --- Lines and entries ----------------------------------------------------------


def is_data(entry):
    return entry[:1] == MARKER


def entry_text(entry):
    """The text of an entry: a data entry without its marker, any other as it is."""
    return entry[1:] if is_data(entry) else entry


def check_text(text, tcp):
    # An LF (and in a file also a CR) would split the line at the receiver.
    if b"\n" in text or (not tcp and b"\r" in text):
        raise ValueError("line break in a text: %r" % text)


def client_line(text, tcp):
    """A client's data line: over TCP an empty text is the line @emptystring."""
    check_text(text, tcp)
    if tcp and not text:
        return EMPTYSTRING
    return MARKER + text


def split_file_lines(data):
    """Lines of an exchange file: CR LF, LF or a lone CR end a line; a line end
    at the very end adds no empty line."""
    lines = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return lines


def priority_of(line):
    """The priority of a @prior line: its 7th byte as a digit, or None."""
    if len(line) >= 7 and 0x30 <= line[6] <= 0x39:
        return line[6] - 0x30
    return None


def code_of(line):
    """The code of a @cod line: the text from its 6th byte on, or None."""
    text = line[5:]
    digits = text[1:] if text[:1] in (b"-", b"+") else text
    if not digits or not digits.isdigit():
        return None
    value = int(text)
    return value if -(2**31) <= value < 2**31 else None


class Lines:
    """Reads CR LF or LF terminated lines from a socket; drops one CR before LF."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read(self, timeout):
        """One line, None at the end of the stream; socket.timeout when none came."""
        self.sock.settimeout(timeout)
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 1 :]
                return line[:-1] if line.endswith(b"\r") else line
            if len(self.buffer) > MAX_LINE + 1:
                raise ProtocolError("line longer than %d bytes" % MAX_LINE)
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk


def send_lines(sock, lines):
    sock.sendall(b"".join(line + b"\r\n" for line in lines))


# --- Client: TCP ----------------------------------------------------------------

# One counter per process, as the library keeps: the first request carries 0.
_codes = itertools.count()
_codes_lock = threading.Lock()


def next_code():
    with _codes_lock:
        n = next(_codes)
    return (n + 2**31) % 2**32 - 2**31  # signed 32-bit, wrapping


class TcpConnection:
    """A connection that carries one request at a time, any number in turn."""

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, connect_timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=connect_timeout)
        self.lines = Lines(self.sock)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, texts, priority=1, window=ANSWER_WINDOW, control_lines=()):
        """Sends the texts as data lines (then any control lines, e.g. b"@cs-end")
        and returns the answer's entries. Raises NoAnswer when the answer window
        passes without a line (then the connection is closed), ProtocolError or
        ConnectionError when the exchange fails."""
        code = next_code()
        body = [client_line(t, True) for t in texts]
        for line in control_lines:
            check_text(line, True)
        send_lines(
            self.sock,
            [REQUEST, COD + str(code).encode(), PRIOR + str(priority).encode()]
            + body
            + list(control_lines)
            + [END],
        )
        entries = []
        received = None
        arrived = False
        while True:
            try:
                line = self.lines.read(window)
            except socket.timeout:
                # Give up after a window without any line; once lines have come,
                # after two windows in a row.
                if not arrived:
                    self.close()
                    raise NoAnswer("no answer within %.1f s" % window)
                arrived = False
                continue
            if line is None:
                raise ConnectionError("the server closed the connection")
            arrived = True
            if is_data(line):
                entries.append(line)
            elif line == ANSWER:
                entries = []
            elif line.startswith(b"@cod"):
                received = code_of(line)
                if received is None:
                    raise ProtocolError("bad code line %r" % line)
            elif line == END:
                if received == code:
                    return entries
                # The end of a late answer to an earlier request: ignored.
            elif line == CS_END:
                entries.append(line)


def request(texts, host="127.0.0.1", port=DEFAULT_PORT, priority=1, window=ANSWER_WINDOW,
            control_lines=()):
    """One request on a connection of its own."""
    with TcpConnection(host, port) as connection:
        return connection.request(texts, priority, window, control_lines)


# --- Client: exchange files --------------------------------------------------------


def request_name():
    return random.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ") + "%07d" % random.randrange(10**7)


def fs_request(texts, directory, priority=1, window=ANSWER_WINDOW, control_lines=(),
               poll=0.005):
    """One request through the shared directory; returns the answer's entries.
    Raises NoAnswer when a window ends without an answer and without the
    server's marker file."""
    lines = [PRIOR + str(priority).encode()] + [client_line(t, False) for t in texts]
    for line in control_lines:
        check_text(line, False)
    data = b"".join(line + b"\n" for line in lines + list(control_lines))
    while True:
        base = os.path.join(directory, request_name())
        try:
            fd = os.open(base + ".RE1", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            continue
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        try:
            # Published under its final name only when complete, never over
            # another client's request.
            os.link(base + ".RE1", base + ".REQ")
        except FileExistsError:
            os.unlink(base + ".RE1")
            continue
        except OSError:
            # No hard links here (some network shares): a plain rename.
            if os.path.exists(base + ".REQ"):
                os.unlink(base + ".RE1")
                continue
            os.rename(base + ".RE1", base + ".REQ")
            break
        os.unlink(base + ".RE1")
        break
    deadline = time.monotonic() + window
    while True:
        try:
            with open(base + ".ANS", "rb") as f:
                answer = f.read()
        except FileNotFoundError:
            pass
        else:
            os.unlink(base + ".ANS")
            return split_file_lines(answer)
        if time.monotonic() > deadline:
            if not os.path.exists(os.path.join(directory, MARKER_FILE)):
                try:
                    os.unlink(base + ".REQ")
                except FileNotFoundError:
                    pass
                raise NoAnswer("no server in %s" % directory)
            deadline = time.monotonic() + window  # the server is there: wait on
        time.sleep(poll)


# --- Client: datagrams ---------------------------------------------------------------


def seek(key="", port=DEFAULT_PORT, broadcast="127.255.255.255", window=SEEK_WINDOW):
    """The servers that use key, as (ip, host name) pairs in order of arrival."""
    key = key.encode() if isinstance(key, str) else key
    prefix = b"@serverfound$" + key
    found = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind(("", 0))
        s.sendto(b"@seek " + key, (broadcast, port))
        s.settimeout(window)
        while True:
            try:
                text, _ = s.recvfrom(65535)
            except socket.timeout:
                return found
            if len(text) > len(prefix) and text.startswith(prefix):
                found.append((field(text, b"|", b","), field(text, b",", b"^")))
            if not text:
                return found


def notify(data, host="127.0.0.1", port=DEFAULT_PORT):
    data = data.encode() if isinstance(data, str) else data
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"@notify " + data, (host, port))


def field(text, a, b):
    """The bytes between the first a and the first b (a missing a counts as
    position 0); empty when b is not after a."""
    start = text.find(a) + 1  # 0 when a is missing
    end = text.find(b)
    return text[start:end] if end > start else b""


def local_ip():
    """The first non-loopback IPv4 address of an interface that is up, else
    127.0.0.1 (what the library reports in its replies)."""
    SIOCGIFFLAGS, SIOCGIFADDR, IFF_UP, IFF_LOOPBACK = 0x8913, 0x8915, 0x1, 0x8
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _, name in socket.if_nameindex():
                req = struct.pack("256s", name.encode()[:15])
                try:
                    flags = struct.unpack("H", fcntl.ioctl(s, SIOCGIFFLAGS, req)[16:18])[0]
                    if not flags & IFF_UP or flags & IFF_LOOPBACK:
                        continue
                    return socket.inet_ntoa(fcntl.ioctl(s, SIOCGIFADDR, req)[20:24])
                except OSError:
                    continue
    except OSError:
        pass
    return "127.0.0.1"


# --- Server ------------------------------------------------------------------------


class Request:
    """One request as the server's handler sees it."""

    def __init__(self, entries, priority, code=0, source=None):
        self.entries = entries
        self.priority = priority
        self.code = code
        self.source = source  # the connection, or the stem of the request file

    def texts(self):
        return [entry_text(e) for e in self.entries]


def echo(request):
    """Answers every entry as it came: data entries as data lines, others
    (@cs-end, a file's own control lines) as control lines."""
    return list(request.entries)


class Server:
    """Answers requests one per tick, most urgent priority first, over TCP (with
    the UDP responder) or through a directory.

    handler(request) returns the answer as a list of lines: data lines (bytes
    beginning with MARKER; see data()) and control lines (such as CS_END)."""

    def __init__(self, handler=echo, port=DEFAULT_PORT, key="", directory=None,
                 max_priorities=3, tick=TICK, host="", on_notification=None):
        self.handler = handler
        self.port = port
        self.key = key.encode() if isinstance(key, str) else key
        self.directory = directory
        self.max_priorities = max_priorities
        self.tick = tick
        self.host = host
        self.on_notification = on_notification
        self.served = []  # (priority, code, texts) of each request answered
        self.notifications = []
        self._queues = [[] for _ in range(max_priorities + 1)]  # index 0 unused
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self._held = threading.Event()
        self._held.set()
        self._threads = []
        self._sockets = []

    # Queues (shared by the intake threads and the dispatch thread).

    def _enqueue(self, request):
        request.priority = min(max(request.priority, 1), self.max_priorities)
        with self._lock:
            self._withdraw(request.source)
            self._queues[request.priority].append(request)
            self._lock.notify_all()

    def _withdraw(self, source):
        # Under the lock: a connection has one request queued at most.
        for queue in self._queues:
            queue[:] = [r for r in queue if r.source is not source]

    def queued(self):
        with self._lock:
            return sum(len(q) for q in self._queues)

    def hold(self):
        """Stops answering until release() (requests still queue)."""
        self._held.clear()

    def release(self):
        self._held.set()
        with self._lock:
            self._lock.notify_all()

    # Start and stop.

    def start(self):
        if self.directory is None:
            self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._tcp.bind((self.host, self.port))
            self._tcp.listen(64)
            self.port = self._tcp.getsockname()[1]
            # Every address: a socket bound to one address misses broadcasts.
            self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self._udp.bind(("", self.port))
            self._sockets += [self._tcp, self._udp]
            self._spawn(self._accept_loop)
            self._spawn(self._udp_loop)
        else:
            open(os.path.join(self.directory, MARKER_FILE), "wb").close()
            self._spawn(self._file_loop)
        self._spawn(self._dispatch_loop)
        return self

    def stop(self):
        self._stopping.set()
        self.release()
        for s in self._sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self._threads:
            t.join(5)
        if self.directory is not None:
            try:
                os.unlink(os.path.join(self.directory, MARKER_FILE))
            except FileNotFoundError:
                pass

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    # Dispatch: one request per tick, the oldest of the most urgent queue.

    def _dispatch_loop(self):
        while not self._stopping.is_set():
            with self._lock:
                while not self._stopping.is_set() and (
                    not self._held.is_set() or not any(self._queues)):
                    self._lock.wait(0.5)
                if self._stopping.is_set():
                    return
                request = next(q for q in self._queues if q).pop(0)
            try:
                self._answer(request)
            except OSError:
                pass  # the client went away
            time.sleep(self.tick)

    def _answer(self, request):
        lines = self.handler(request)
        self.served.append((request.priority, request.code, request.texts()))
        if self.directory is None:
            conn = request.source
            send_lines(conn, [ANSWER, COD + str(request.code).encode()] + lines + [END])
        else:
            base = os.path.join(self.directory, request.source)
            with open(base + ".AN1", "wb") as f:
                f.write(b"".join(line + b"\n" for line in lines))
            os.replace(base + ".AN1", base + ".ANS")

    # TCP intake: one thread per connection.

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._tcp.accept()
            except OSError:
                return
            self._sockets.append(conn)
            self._spawn(self._connection_loop, conn)

    def _connection_loop(self, conn):
        reader = Lines(conn)
        entries, priority, code = [], 1, 0
        try:
            while True:
                line = reader.read(None)
                if line is None:
                    break
                if not line:
                    continue
                if is_data(line):
                    entries.append(line)
                elif line.startswith(PRIOR):
                    p = priority_of(line)
                    priority = priority if p is None else p
                elif line == END:
                    # Queued once, under its latest priority.
                    self._enqueue(Request(list(entries), priority, code, conn))
                elif line == REQUEST:
                    with self._lock:
                        self._withdraw(conn)
                    entries = []
                elif line.startswith(b"@cod"):
                    c = code_of(line)
                    code = code if c is None else c
                elif line == EMPTYSTRING:
                    entries.append(b"")
                elif line == CS_END:
                    entries.append(CS_END)
        except (OSError, ProtocolError):
            pass
        finally:
            with self._lock:
                self._withdraw(conn)
            conn.close()

    # UDP responder: seek requests, other-server requests, notifications.

    def _udp_loop(self):
        name = socket.gethostname().encode()
        ip = local_ip().encode()
        while not self._stopping.is_set():
            try:
                text, sender = self._udp.recvfrom(65535)
            except OSError:
                return
            if text.startswith(b"@notify"):
                data = text[8:]
                self.notifications.append(data)
                if self.on_notification:
                    self.on_notification(data)
            elif text == b"@seek " + self.key:
                self._udp.sendto(b"@serverfound$" + self.key + b"|" + ip + b"," + name + b"^",
                                 sender)
            elif text.startswith(b"@seekother"):
                self._udp.sendto(
                    b"@otherserverfound$" + self.key + b"|" + ip + b"," + name + b"^", sender)

    # File intake: a look at the directory each tick; the marker kept fresh.

    def _file_loop(self):
        marker = os.path.join(self.directory, MARKER_FILE)
        touched = time.monotonic()
        while not self._stopping.wait(self.tick):
            if time.monotonic() - touched >= 2.0:
                try:
                    os.utime(marker)
                except FileNotFoundError:
                    open(marker, "wb").close()
                touched = time.monotonic()
            for name in os.listdir(self.directory):
                if not name.endswith(".REQ"):
                    continue
                stem = name.split(".", 1)[0]
                path = os.path.join(self.directory, stem + ".REQ")
                try:
                    with open(path, "rb") as f:
                        lines = split_file_lines(f.read())
                except OSError:
                    continue
                try:
                    os.unlink(path)
                except OSError:
                    pass
                priority = priority_of(lines[0]) if lines else None
                if priority is not None:  # else deleted unserved
                    self._enqueue(Request(lines[1:], priority, 0, stem))


def data(text):
    """A server's data line: the marker and the text (an empty text: the marker alone)."""
    check_text(text, True)
    return MARKER + text


# --- Command line ---------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(prog="kivtrans2_peer.py")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--port", type=int, default=DEFAULT_PORT)
    p.add_argument("--key", default="")
    p.add_argument("--dir")
    p.add_argument("--prefix", default="", help="text put before every answer line")
    p = sub.add_parser("request")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=DEFAULT_PORT)
    p.add_argument("--dir")
    p.add_argument("--priority", type=int, default=1)
    p.add_argument("lines", nargs="*")
    p = sub.add_parser("seek")
    p.add_argument("--port", type=int, default=DEFAULT_PORT)
    p.add_argument("--key", default="")
    p.add_argument("--broadcast", default="127.255.255.255")
    p = sub.add_parser("notify")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=DEFAULT_PORT)
    p.add_argument("data")
    args = parser.parse_args(argv)
    out = sys.stdout.buffer

    if args.command == "serve":
        prefix = os.fsencode(args.prefix)

        def handler(req):
            return [data(prefix + t) if is_data(e) or not e else e
                    for e, t in zip(req.entries, req.texts())]

        server = Server(handler, port=args.port, key=args.key, directory=args.dir).start()
        # SIGINT or SIGTERM stop it (a shell starts background jobs with SIGINT ignored).
        stop = threading.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: stop.set())
        out.write(b"ready\n")
        out.flush()
        while not stop.wait(0.2):
            pass
        server.stop()
        return 0
    if args.command == "request":
        texts = [os.fsencode(t) for t in args.lines]
        try:
            if args.dir:
                entries = fs_request(texts, args.dir, args.priority)
            else:
                entries = request(texts, args.host, args.port, args.priority)
        except NoAnswer as e:
            print("no answer: %s" % e, file=sys.stderr)
            return 4
        except OSError as e:
            print("no connection: %s" % e, file=sys.stderr)
            return 5
        for entry in entries:
            out.write(entry_text(entry) + b"\n")
        return 0
    if args.command == "seek":
        servers = seek(args.key, args.port, args.broadcast)
        for ip, name in servers:
            out.write(ip + b"\t" + name + b"\n")
        return 0 if servers else 1
    notify(os.fsencode(args.data), args.host, args.port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
