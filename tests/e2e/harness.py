"""Runs the real server executable in a folder of its own and talks to it over loopback.

The server listens on port 80, so the tests run inside a private network namespace
(see run_in_namespace.sh), where the port is free and no traffic leaves the machine.
"""

import contextlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from start_wait import wait_for_start

HOST = "127.0.0.1"
PORT = 80
LISTENING_LINE = b"Info: listening for socket connections..."
TERMINATED_LINE = b"Info: Application terminated."
PROMPT = b"Press Enter to quit...\n\n"
STARTUP_SECONDS = 60
REPLY_SECONDS = 20

NOT_FOUND = b"404 Not Found\x00"
SERVER_ERROR = b"500 Server Error\x00"

# The status with which a test script says that it could not run here, CTest's
# SKIP_RETURN_CODE on every end-to-end test (WEBSERVER_SKIPPED_EXIT_CODE in
# tests/CMakeLists.txt).
SKIPPED_EXIT_CODE = 77


def main(argv=None):
    """Runs the calling script's tests as unittest.main does (argv as it takes it), then
    ends the process: with 1 when a test failed or none ran, with SKIPPED_EXIT_CODE when
    none failed and one or more were skipped, after one "skipped: TEST: REASON" line on
    standard error for each, and with 0 when every test ran and passed."""
    program = unittest.main(argv=argv, verbosity=2, exit=False)
    result = program.result
    for test, reason in result.skipped:
        print("skipped: {}: {}".format(test.id(), reason), file=sys.stderr)
    if not result.wasSuccessful() or result.testsRun == 0:
        sys.exit(1)
    sys.exit(SKIPPED_EXIT_CODE if result.skipped else 0)


def get(path, extra_headers=b""):
    """A well-formed GET of path, with extra_headers (whole lines) after its Host line."""
    return b"GET " + path.encode("ascii") + b" HTTP/1.0\r\nHost: localhost\r\n" + extra_headers \
        + b"\r\n"


def wait_for(condition, seconds, what):
    """Polls condition until it holds; fails the test with what after seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class ServerUnderTest:
    """One copy of the server: <root>/bin/<executable> with <root>/webroot beside it.

    files maps paths below the web root to their bytes. launcher is put in front of the
    command line (for example ["wine"] for the Windows build). stdin_data is the path of a
    file to read standard input from, or an open descriptor to give the server as its
    standard input; by default a pipe that press_enter writes to. console, when given, is the
    server's standard output as Popen takes it (subprocess.PIPE, a descriptor) in place of
    the file that console() reads. prefix begins the name of the root folder.
    """

    def __init__(self, executable, files, launcher=(), stdin_data=None, console=None,
                 prefix="webserver-e2e-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.bin = os.path.join(self.root, "bin")
        self.webroot = os.path.join(self.root, "webroot")
        os.makedirs(self.bin)
        os.makedirs(self.webroot)
        self.executable = os.path.join(self.bin, os.path.basename(executable))
        shutil.copy2(executable, self.executable)
        for relative, content in files.items():
            path = os.path.join(self.webroot, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(content)
        self.launcher = list(launcher)
        self.stdin_data = stdin_data
        self.console_output = console
        self.console_path = os.path.join(self.root, "console.txt")
        self.errors_path = os.path.join(self.root, "errors.txt")
        self.process = None
        # Logs beside the console and the standard error that tell what a start that failed
        # did, as (name, path): a launcher's own.
        self.start_logs = []

    @property
    def log_path(self):
        return os.path.join(self.bin, "log.txt")

    def start(self):
        """Starts the server with its console output in a file, as a user would redirect it,
        or where the console argument says."""
        console = open(self.console_path, "wb")
        errors = open(self.errors_path, "wb")
        if self.stdin_data is None:
            stdin = subprocess.PIPE
        elif isinstance(self.stdin_data, int):
            stdin = self.stdin_data
        else:
            stdin = open(self.stdin_data, "rb")
        self.process = subprocess.Popen(
            self.launcher + [self.executable], stdin=stdin,
            stdout=console if self.console_output is None else self.console_output,
            stderr=errors, cwd=self.root)
        console.close()
        errors.close()
        return self

    def wait_until_listening(self, count=1):
        """Waits until the console shows the listening line count times (wait_for_start)."""
        logs = [("console", self.console_path), ("standard error", self.errors_path)]
        wait_for_start(lambda: self.console().count(LISTENING_LINE) >= count, self.process,
                       "the server to listen", STARTUP_SECONDS, logs + self.start_logs)

    def console(self):
        with open(self.console_path, "rb") as file:
            return file.read()

    def errors(self):
        """What the process wrote to standard error: nothing, unless a sanitizer spoke."""
        with open(self.errors_path, "rb") as file:
            return file.read()

    def log(self):
        with open(self.log_path, "rb") as file:
            return file.read()

    def press_enter(self, seconds=STARTUP_SECONDS):
        """Sends Enter and waits for the process to end; returns its exit status."""
        if self.process.stdin is not None:
            self.process.stdin.write(b"\n")
            self.process.stdin.flush()
        return self.process.wait(timeout=seconds)

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process is not None and self.process.stdin is not None:
            self.process.stdin.close()
        if self.process is not None and self.process.stdout is not None:
            self.process.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


def connect():
    client = socket.create_connection((HOST, PORT), timeout=REPLY_SECONDS)
    client.settimeout(REPLY_SECONDS)
    return client


def read_to_end(client):
    """Reads until the server closes the connection; returns all the bytes."""
    chunks = []
    while True:
        chunk = client.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def run_at_once(call, count):
    """Runs call() on count threads at once; returns what each returned, or the text of
    the OSError it raised."""
    results = [None] * count

    def run(index):
        try:
            results[index] = call()
        except OSError as error:
            results[index] = repr(error).encode()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def exchange(request):
    """Sends one request on a new connection and returns the whole reply."""
    with connect() as client:
        client.sendall(request)
        return read_to_end(client)


def file_reply(content_type, body):
    header = "HTTP/1.0 200 OK\nContent-Type: {}\nContent-Length: {}\n\n".format(
        content_type, len(body))
    return header.encode("ascii") + body


# A reply larger than what the sockets' buffers hold, so that much of it is still in flight
# when the server is done sending. Every byte value, in a pattern that shows a lost piece.
LARGE_FILE = bytes(range(256)) * (4 * 1024 * 1024 // 256)
# A receive buffer as small as a slow client's, read slowly: the reply reaches the client
# long after the server has handed it to the system.
SMALL_RECEIVE_BUFFER = 16 * 1024
SLOW_READ_PAUSE = 0.002
# Longer than the one receive of a request takes, as a browser with many cookies sends it.
COOKIE_LINE = b"Cookie: " + b"c" * 6000 + b"\r\n"
# How long a client keeps sending after its request, at most: longer than the server's
# bound on how long it reads and discards (30 s).
ENDLESS_SENDING_SECONDS = 120
LINGER_TOTAL_SECONDS = 30


# Each way of sending takes the client's socket, the request, and an event that is set once
# the first bytes of the reply have arrived.


def send_at_once(client, request, _reply_started):
    client.sendall(request)


def send_in_two_segments(client, request, reply_started):
    """The request line first, and the header lines only once the reply to it has begun: so
    the server's one receive holds the request line alone, as when a slow link delivers the
    rest late, and the rest arrives while the server sends its reply."""
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    line_end = request.index(b"\r\n") + 2
    client.sendall(request[:line_end])
    if not reply_started.wait(REPLY_SECONDS):
        raise AssertionError("no reply to the request line alone")
    client.sendall(request[line_end:])


def send_without_end(client, request, _reply_started):
    """Sends the request, then filler until the server ends the connection (bounded in time)."""
    client.sendall(request)
    deadline = time.monotonic() + ENDLESS_SENDING_SECONDS
    while time.monotonic() < deadline:
        client.sendall(b"f" * 4096)
    raise AssertionError("the server never ended a connection that kept sending")


class SlowFetch:
    """One request sent by send on a socket of its own thread, whose reply is read slowly
    through a small receive buffer.

    After run: reply holds the bytes read, end is "orderly" when the reply was followed by
    the end of the connection and otherwise names the failure, ended_at is when the reply
    ended, and sender_ended_at when the sending thread stopped (its failure, if any, in
    sender_error).
    """

    def __init__(self, request, send):
        self.request = request
        self.send = send
        self.client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Set before connecting, so that the window the client offers is small from the start.
        self.client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_RECEIVE_BUFFER)
        self.client.settimeout(REPLY_SECONDS)
        self.reply = b""
        self.end = None
        self.ended_at = None
        self.sender_error = None
        self.sender_ended_at = None
        self.reply_started = threading.Event()
        self.sender = threading.Thread(target=self._send)

    def _send(self):
        try:
            self.send(self.client, self.request, self.reply_started)
        except (OSError, AssertionError) as error:
            self.sender_error = error
        self.sender_ended_at = time.monotonic()

    def start(self):
        self.client.connect((HOST, PORT))
        self.sender.start()
        chunks = []
        try:
            while True:
                chunk = self.client.recv(SMALL_RECEIVE_BUFFER)
                if not chunk:
                    self.end = "orderly"
                    break
                chunks.append(chunk)
                self.reply_started.set()
                time.sleep(SLOW_READ_PAUSE)
        except OSError as error:
            self.end = repr(error)
        self.ended_at = time.monotonic()
        self.reply = b"".join(chunks)
        return self

    def finish(self, seconds):
        """Waits up to seconds for the sending thread; closes the socket."""
        self.sender.join(seconds)
        self.client.close()


# How a client sends its request for the large file (the header lines it adds, how it
# sends them) and whether it keeps sending after it: each must get the whole reply,
# followed by an orderly end. A whole request that fits the one receive is closed without
# reading and discarding; the others are read and discarded before the close.
LOSSLESS_CASES = [
    ("whole request that fits one receive", b"", send_at_once),
    ("oversized request", COOKIE_LINE, send_at_once),
    ("request in two segments", COOKIE_LINE, send_in_two_segments),
    ("sending without end", COOKIE_LINE, send_without_end),
]


def check_lossless_fetches(test, path, expected, linger_total_seconds=LINGER_TOTAL_SECONDS):
    """Fetches path in each of LOSSLESS_CASES; the reply must be expected whole, followed
    by an orderly end, and a client that keeps sending must be let go within the server's
    bound on reading after the reply, linger_total_seconds."""
    for name, extra_headers, send in LOSSLESS_CASES:
        with test.subTest(case=name):
            fetch = SlowFetch(get(path, extra_headers), send).start()
            fetch.finish(ENDLESS_SENDING_SECONDS + REPLY_SECONDS)
            test.assertEqual(fetch.end, "orderly")
            test.assertEqual(len(fetch.reply), len(expected))
            test.assertTrue(fetch.reply == expected, "the reply differs")
            test.assertFalse(fetch.sender.is_alive())
            if send is send_without_end:
                # Ended by the server, not by the client's own time-out.
                test.assertIsInstance(fetch.sender_error, ConnectionError)
                test.assertLess(fetch.sender_ended_at - fetch.ended_at,
                                linger_total_seconds + REPLY_SECONDS)
            else:
                test.assertIsNone(fetch.sender_error)


# A request sent in pieces, with a pause between them, as a slow link or a person typing
# delivers it: each is answered byte for byte as the same request sent whole. Each split
# names where the request is cut: after which bytes of the request line.
PIECE_PAUSE_SECONDS = 0.05
BYTE_PAUSE_SECONDS = 0.01
REQUEST_SPLITS = [
    ("after the first byte", lambda line: [1]),
    ("inside the method", lambda line: [2]),
    ("inside the path", lambda line: [line.index(b"/") + 4]),
    ("before the version", lambda line: [line.rindex(b" ")]),
    ("after the blank before the version", lambda line: [line.rindex(b" ") + 1]),
    ("inside the line end", lambda line: [len(line) + 1]),
    ("in three pieces", lambda line: [3, line.rindex(b" ")]),
]
SPLIT_REQUESTS = [
    get("/index.html"),
    get("/missing.html"),
    b"POST /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n",
]


def exchange_in_pieces(pieces, pause, end_sending=False):
    """Sends each piece by itself, pause seconds apart, then (with end_sending) ends the
    sending; returns the whole reply."""
    with connect() as client:
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for index, piece in enumerate(pieces):
            if index > 0:
                time.sleep(pause)
            client.sendall(piece)
        if end_sending:
            client.shutdown(socket.SHUT_WR)
        return read_to_end(client)


def cut(request, cuts):
    """The pieces of request cut before each offset of cuts."""
    bounds = [0] + cuts + [len(request)]
    return [request[start:end] for start, end in zip(bounds, bounds[1:])]


def check_requests_in_pieces(test):
    """Each request of SPLIT_REQUESTS, cut as each of REQUEST_SPLITS says and sent a byte at
    a time, gets the reply that it gets sent whole; and a request line that its client cuts
    short by ending its sending gets the reply that those bytes get sent whole."""
    for request in SPLIT_REQUESTS:
        whole = exchange(request)
        line = request[:request.index(b"\r\n")]
        for name, cuts in REQUEST_SPLITS:
            with test.subTest(request=line, split=name):
                test.assertEqual(exchange_in_pieces(cut(request, cuts(line)), PIECE_PAUSE_SECONDS),
                                 whole)
        with test.subTest(request=line, split="a byte at a time"):
            bytes_of_line = [request[i:i + 1] for i in range(len(line) + 2)]
            test.assertEqual(exchange_in_pieces(bytes_of_line + [request[len(line) + 2:]],
                                                BYTE_PAUSE_SECONDS), whole)
    for line in [b"GET /index.html HTTP/1.0", b"GET /index.html"]:
        with test.subTest(request=line, split="pieces, then the end of the sending"):
            test.assertEqual(exchange_in_pieces([line[:2], line[2:]], PIECE_PAUSE_SECONDS, True),
                             exchange_in_pieces([line], 0, True))


# A browser's request line of 1,602 bytes, for a file eight folders deep: longer than one
# segment of a link whose MTU is 1,500 bytes, so that it reaches the server in two.
DEEP_PATH = "/".join("{}{}".format(index, "d" * 195) for index in range(8)) + "/deep_pg.html"
DEEP_PAGE = b"<p>eight folders deep</p>\n"
# From a fast link to a slow one: the slower, the later the rest of the line comes.
SHAPED_RATES = ["100mbit", "10mbit", "1mbit"]
SHAPED_REQUESTS = 20


# Where ip and tc are, also for a user whose PATH leaves out the system's folders.
_IP_PATH = os.pathsep.join([os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"])


def _run_ip(command):
    """Runs an ip or tc command line; returns its error text, or None when it succeeded."""
    words = command.split()
    program = shutil.which(words[0], path=_IP_PATH)
    if program is None:
        return "{} is not installed".format(words[0])
    try:
        done = subprocess.run([program] + words[1:], capture_output=True, timeout=REPLY_SECONDS)
    except OSError as error:
        return str(error)
    return None if done.returncode == 0 else done.stderr.decode(errors="replace").strip()


def shaping_failure():
    """Why this namespace's loopback cannot be given an MTU of 1,500 bytes and a shaped rate
    (tc's token bucket), or None when it can: tried on the link, then undone."""
    failure = _run_ip("ip link set lo mtu 1500") or _run_ip(
        "tc qdisc replace dev lo root tbf rate 1mbit burst 1600 latency 200ms")
    _run_ip("tc qdisc del dev lo root")
    _run_ip("ip link set lo mtu 65536")
    return failure


@contextlib.contextmanager
def shaped_loopback(rate):
    """The loopback with an MTU of 1,500 bytes and its rate shaped to rate (as tc writes it),
    with a bucket of one segment, so that the segments of a request come one by one."""
    try:
        for command in ["ip link set lo mtu 1500",
                        "tc qdisc replace dev lo root tbf rate {} burst 1600 latency 200ms"
                        .format(rate)]:
            failure = _run_ip(command)
            if failure:
                raise AssertionError("{}: {}".format(command, failure))
        yield
    finally:
        _run_ip("tc qdisc del dev lo root")
        _run_ip("ip link set lo mtu 65536")


def check_long_request_lines_over_shaped_links(test):
    """Over the loopback shaped to each of SHAPED_RATES, each of SHAPED_REQUESTS requests for
    DEEP_PATH (served by the server under test as DEEP_PAGE) gets the whole page."""
    failure = shaping_failure()
    if failure:
        # Within a subtest, so that only this check counts as skipped.
        with test.subTest(link="shaped"):
            test.skipTest("the loopback cannot be shaped here: " + failure)
        return
    request = get("/" + DEEP_PATH)
    test.assertEqual(len(request[:request.index(b"\r\n")]), 1602)
    expected = file_reply("text/html", DEEP_PAGE)
    for rate in SHAPED_RATES:
        with test.subTest(rate=rate), shaped_loopback(rate):
            replies = [exchange(request) for _ in range(SHAPED_REQUESTS)]
            test.assertEqual(sum(reply == expected for reply in replies), SHAPED_REQUESTS)
