"""End-to-end tests of the server executable over real sockets on port 80.

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE; the build whose socket library refuses to start, from
WEBSERVER_FAILING_START_EXECUTABLE.
"""

import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import (DEEP_PAGE, DEEP_PATH, LARGE_FILE, LISTENING_LINE, NOT_FOUND, PROMPT,
                     REPLY_SECONDS, SERVER_ERROR, TERMINATED_LINE, ServerUnderTest, SlowFetch,
                     check_long_request_lines_over_shaped_links, check_lossless_fetches,
                     check_requests_in_pieces, connect, exchange, file_reply, get,
                     read_to_end, run_at_once, send_at_once, send_without_end, wait_for)

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
FAILING_START_EXECUTABLE = os.environ.get("WEBSERVER_FAILING_START_EXECUTABLE", "")
# The same server with short bounds: it reads from a connection for 3 s at most after the
# reply, instead of 30 s.
SHORT_BOUNDS_EXECUTABLE = os.environ.get("WEBSERVER_SHORT_BOUNDS_EXECUTABLE", "")
SHORT_LINGER_TOTAL_SECONDS = 3

INDEX = b"<!DOCTYPE html>\n<title>fixture</title>\n<p>index page</p>\n"
IMAGE = bytes(range(256)) * 8
FILES = {"index.html": INDEX, "img/logo.gif": IMAGE, "large.bmp": LARGE_FILE,
         DEEP_PATH: DEEP_PAGE}
# Longer than any stop takes, shorter than a connection that keeps sending is read from.
PROMPT_STOP_SECONDS = 10
# Far more than the sockets' buffers hold, so that its worker is still sending when the server
# stops.
BIG_FILE = b"b" * (32 * 1024 * 1024)
# The start of a line of log.txt, before its level and message.
LOG_LINE = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (\w+) - ")
# The line that comes before the last when standard input has ended without an Enter.
INPUT_ENDED_LINE = b"Info: standard input has ended: stopping"
# Each signal that stops the server as Enter does, and the line that says so.
STOP_SIGNALS = [
    (signal.SIGINT, b"Info: SIGINT received: stopping"),
    (signal.SIGTERM, b"Info: SIGTERM received: stopping"),
    (signal.SIGHUP, b"Info: SIGHUP received: stopping"),
]


# Runs a command without the right to bind ports below the system's first unprivileged
# port (CAP_NET_BIND_SERVICE), also as root: as a user who may not bind port 80.
WITHOUT_PORT_RIGHT = ["setpriv", "--bounding-set", "-net_bind_service", "--"]
# This network namespace's first port that every user may bind (1024 by default).
UNPRIVILEGED_PORT_START = "/proc/sys/net/ipv4/ip_unprivileged_port_start"


def first_unprivileged_port():
    with open(UNPRIVILEGED_PORT_START, "rb") as setting:
        return setting.read().strip()


def may_bind_port_80_without_the_right():
    """Whether a process without the right to bind low ports binds port 80 here."""
    probe = "import socket; socket.socket().bind(('127.0.0.1', 80))"
    return subprocess.run(WITHOUT_PORT_RIGHT + [sys.executable, "-c", probe],
                          stderr=subprocess.DEVNULL, timeout=60).returncode == 0


class ServerTestCase(unittest.TestCase):
    def start_server(self, files=FILES, stdin_data=None, executable=None):
        server = ServerUnderTest(executable or EXECUTABLE, files, stdin_data=stdin_data)
        self.addCleanup(server.close)
        return server.start()

    def assert_stopped_cleanly(self, server, status, reason_line=None):
        """The process ended with 0 and "Application terminated." is the last line of the
        console and of log.txt. reason_line, when given, comes once before it in both (as
        "Level: message"), with none but the listening thread's lines between them, which
        may still come while the server stops; otherwise no line says why it stopped."""
        self.assertEqual(server.errors(), b"")
        self.assertEqual(status, 0)
        console = server.console()
        self.assertTrue(console.endswith(TERMINATED_LINE + b"\n"), console)
        log = server.log()
        self.assertTrue(log.rstrip(b"\r\n").endswith(b"Info - Application terminated."))
        log_lines = [LOG_LINE.sub(rb"\1: ", line) for line in log.split(b"\n")]
        for lines in (console.split(b"\n"), log_lines):
            self.assert_reason_comes_before_the_end(lines, reason_line)

    def assert_reason_comes_before_the_end(self, lines, reason_line):
        if reason_line is None:
            self.assertEqual([line for line in lines if line.endswith(b": stopping")], [])
            return
        self.assertEqual(lines.count(reason_line), 1, lines)
        between = lines[lines.index(reason_line) + 1:lines.index(TERMINATED_LINE)]
        self.assertEqual([line for line in between if line != LISTENING_LINE], [], lines)


class Replies(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerUnderTest(EXECUTABLE, FILES).start()
        cls.server.wait_until_listening()

    @classmethod
    def tearDownClass(cls):
        status = cls.server.press_enter()
        errors = cls.server.errors()
        cls.server.close()
        assert (status, errors) == (0, b""), (status, errors)

    def test_each_request_gets_its_exact_reply_and_the_connection_closes(self):
        cases = [
            (get("/"), file_reply("text/html", INDEX)),
            (get("/index.html"), file_reply("text/html", INDEX)),
            (get("/img/logo.gif"), file_reply("image/gif", IMAGE)),
            (get("/missing.html"), NOT_FOUND),
            (get("/../bin/log.txt"), NOT_FOUND),
            (b"POST / HTTP/1.0\r\n\r\n", SERVER_ERROR),
            (b"GET /\r\n\r\n", SERVER_ERROR),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                # exchange reads until the server closes, so a reply that was not followed
                # by a close would time out here.
                self.assertEqual(exchange(request), expected)

    def test_a_request_that_arrives_in_pieces_gets_the_reply_it_gets_whole(self):
        check_requests_in_pieces(self)

    def test_a_request_line_is_answered_at_the_byte_that_ends_it(self):
        # The client sends nothing after that byte and waits: the reply must not wait for
        # more bytes, which would never come.
        for end in [b"\r", b"\n"]:
            with self.subTest(end=end):
                self.assertEqual(exchange(b"GET /index.html HTTP/1.0" + end),
                                 file_reply("text/html", INDEX))

    def test_a_request_line_longer_than_a_segment_of_a_real_link_gets_its_reply(self):
        check_long_request_lines_over_shaped_links(self)

    def test_clients_that_misbehave_do_not_stop_the_serving(self):
        with connect():
            pass  # connects and closes without sending anything
        long_request = get("/") + b"X-Padding: " + b"p" * 9000 + b"\r\n\r\n"
        self.assertEqual(exchange(long_request), file_reply("text/html", INDEX))
        resetting = connect()
        resetting.sendall(get("/img/logo.gif"))
        resetting.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        resetting.close()
        self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))

    def test_hundreds_of_clients_at_once_each_get_their_whole_reply(self):
        clients = 300
        expected = file_reply("image/gif", IMAGE)
        replies = run_at_once(lambda: exchange(get("/img/logo.gif")), clients)
        wrong = [i for i, reply in enumerate(replies) if reply != expected]
        self.assertEqual(wrong, [])


@unittest.skipUnless(SHORT_BOUNDS_EXECUTABLE, "no test build with short bounds")
class LargeReplies(ServerTestCase):
    def test_a_large_reply_arrives_whole_however_the_client_sends_its_request(self):
        server = self.start_server(executable=SHORT_BOUNDS_EXECUTABLE)
        server.wait_until_listening()
        check_lossless_fetches(self, "/large.bmp", file_reply("image/bmp", LARGE_FILE),
                               SHORT_LINGER_TOTAL_SECONDS)
        self.assert_stopped_cleanly(server, server.press_enter())


def remove_web_root(server):
    shutil.rmtree(server.webroot)


def file_for_web_root(server):
    remove_web_root(server)
    with open(server.webroot, "wb") as file:
        file.write(INDEX)


class FirstLines(ServerTestCase):
    """The lines at the start say what is wrong, before anything is served."""

    def test_a_web_root_that_is_missing_or_no_folder_is_told_and_served_once_it_is_made(self):
        cases = [
            ("missing", remove_web_root, b"is not there: every request gets 404 Not Found until "
             b"the folder is made"),
            ("a file", file_for_web_root, b"is not a folder: every request gets 404 Not Found "
             b"until a folder takes its place"),
            ("a folder", None, None),
        ]
        for name, spoil, words in cases:
            with self.subTest(web_root=name):
                server = ServerUnderTest(EXECUTABLE, {"index.html": INDEX})
                self.addCleanup(server.close)
                if spoil is not None:
                    spoil(server)
                server.start()
                server.wait_until_listening()
                lines = server.console().splitlines()
                folder = os.path.realpath(server.webroot).encode()
                serving = b"Info: serving " + folder + b" on port 80"
                self.assertIn(serving, lines)
                errors = [line for line in lines if line.startswith(b"Error: ")]
                if words is None:
                    self.assertEqual(errors, [])
                    self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))
                else:
                    told = b"Error: the web root " + folder + b" " + words
                    self.assertEqual(errors, [told])
                    self.assertLess(lines.index(told), lines.index(serving))
                    self.assertEqual(exchange(get("/")), NOT_FOUND)
                    # Made while the server runs: served from then on.
                    if os.path.isfile(server.webroot):
                        os.unlink(server.webroot)
                    os.makedirs(server.webroot)
                    with open(os.path.join(server.webroot, "index.html"), "wb") as index:
                        index.write(INDEX)
                    self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))
                self.assert_stopped_cleanly(server, server.press_enter())
                server.close()


class Lifecycle(ServerTestCase):
    def test_enter_stops_the_server(self):
        server = self.start_server()
        server.wait_until_listening()
        self.assertIn(PROMPT, server.console())
        self.assert_stopped_cleanly(server, server.press_enter())

    def test_input_that_ends_without_an_enter_stops_the_server_and_says_so(self):
        empty = tempfile.NamedTemporaryFile(delete=False)
        empty.close()
        self.addCleanup(os.unlink, empty.name)
        cases = [
            ("an empty file from the start", empty.name, False),
            ("a pipe closed while it serves", None, True),
        ]
        for name, stdin_data, close_while_serving in cases:
            with self.subTest(case=name):
                server = self.start_server(stdin_data=stdin_data)
                if close_while_serving:
                    server.wait_until_listening()
                    self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))
                    server.process.stdin.close()
                status = server.process.wait(timeout=60)
                self.assertIn(PROMPT, server.console())
                self.assert_stopped_cleanly(server, status, INPUT_ENDED_LINE)

    def test_enter_takes_one_byte_of_a_file_and_the_line_typed_at_a_terminal(self):
        # A file shares its position with the server; what a terminal still holds is read
        # from its other end, as the shell would read it after the server.
        typed = tempfile.TemporaryFile()
        self.addCleanup(typed.close)
        typed.write(b"xyz\nmore\n")
        typed.seek(0)
        server = self.start_server(stdin_data=typed.fileno())
        self.assert_stopped_cleanly(server, server.process.wait(timeout=60))
        self.assertEqual(os.lseek(typed.fileno(), 0, os.SEEK_CUR), 1)

        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, terminal)
        server = self.start_server(stdin_data=terminal)
        server.wait_until_listening()
        os.write(controller, b"stop\nnext\n")
        self.assert_stopped_cleanly(server, server.process.wait(timeout=60))
        os.set_blocking(terminal, False)
        self.assertEqual(os.read(terminal, 100), b"next\n")

    def test_started_again_right_after_serving_it_listens_at_once(self):
        first = self.start_server()
        first.wait_until_listening()
        for _ in range(20):
            self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))
        self.assertEqual(first.press_enter(), 0)
        second = self.start_server()
        second.wait_until_listening()
        self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))
        self.assertNotIn(b"Error", second.console())
        self.assertEqual(second.press_enter(), 0)

    def test_a_port_it_may_not_bind_is_reported_with_why_and_enter_still_stops(self):
        in_use = lambda server: b"Error: port 80 is in use by another program"
        # Each with whether the log file can be written: the reason is the bind's own, read
        # before the failing writes of its Error line can change the system's last error.
        cases = [
            ("held by another listener", self.hold_the_port, [], True, in_use),
            ("still held, with a log file that cannot be written", lambda: None, [], False,
             in_use),
            ("a user who may not bind it", self.keep_the_port_privileged, WITHOUT_PORT_RIGHT,
             True,
             lambda server: b"Error: this user may not bind ports below " +
             first_unprivileged_port() + b", port 80 among "
             b"them: run the server as root, or let it bind them with 'setcap "
             b"cap_net_bind_service=+ep " + os.path.realpath(server.executable).encode() +
             b"' run as root"),
        ]
        for name, prepare, launcher, log_writable, reason in cases:
            with self.subTest(port=name):
                prepare()
                server = ServerUnderTest(EXECUTABLE, FILES, launcher=launcher)
                self.addCleanup(server.close)
                if not log_writable:
                    # A folder where the log file would be: no line reaches the file.
                    os.makedirs(server.log_path)
                server.start()
                wait_for(lambda: server.console().count(b"Error: ") >= 2, 60,
                         "the bind error and its reason")
                # The line that says why follows the bind error at once.
                self.assertIn(b"Error: unable to bind to listening socket\n" + reason(server) +
                              b"\n", server.console())
                self.assertIn(PROMPT, server.console())
                self.assertNotIn(LISTENING_LINE, server.console())
                status = server.press_enter()
                if log_writable:
                    self.assert_stopped_cleanly(server, status)
                else:
                    self.assertEqual(status, 0)
                    self.assertTrue(server.console().endswith(TERMINATED_LINE + b"\n"))
                server.close()

    def hold_the_port(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        # Binds past connections of earlier tests that wait out TIME_WAIT; on Linux it still
        # lets no second listener bind the port.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 80))
        holder.listen()

    def keep_the_port_privileged(self):
        """Makes port 80 one that a process without the right to bind low ports may not
        bind, as it is by default, or skips where the system lets it."""
        if shutil.which(WITHOUT_PORT_RIGHT[0]) is None:
            self.skipTest("no {} here to drop the right to bind low ports".format(
                WITHOUT_PORT_RIGHT[0]))
        if may_bind_port_80_without_the_right():
            try:
                with open(UNPRIVILEGED_PORT_START, "w") as setting:
                    setting.write("1024")
            except OSError as error:
                self.skipTest("every user may bind port 80 here ({})".format(error))
        if may_bind_port_80_without_the_right():
            self.skipTest("every user may bind port 80 here")

    def test_enter_closes_idle_connections(self):
        server = self.start_server()
        server.wait_until_listening()
        idle = [connect() for _ in range(3)]
        for client in idle:
            self.addCleanup(client.close)
        server.wait_until_listening(count=4)
        self.assert_stopped_cleanly(server, server.press_enter())
        for client in idle:
            self.assertEqual(read_to_end(client), b"")
        self.assertEqual(server.console().count(LISTENING_LINE), 4)
        self.assertEqual(server.log().count(b"Info - listening for socket connections..."), 4)

    def test_enter_stops_the_server_while_a_client_does_not_read_its_reply(self):
        big = b"b" * (32 * 1024 * 1024)
        server = self.start_server(files=dict(FILES, **{"big.bmp": big}))
        server.wait_until_listening()
        stalled = connect()
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.sendall(get("/big.bmp"))
        server.wait_until_listening(count=2)
        self.assert_stopped_cleanly(server, server.press_enter())

    def test_enter_stops_the_server_at_once_while_it_reads_from_a_client_after_the_reply(self):
        server = self.start_server()
        server.wait_until_listening()
        fetch = SlowFetch(get("/large.bmp"), send_without_end).start()
        self.addCleanup(fetch.finish, 0)
        self.assertEqual(fetch.reply, file_reply("image/bmp", LARGE_FILE))
        # The client goes on sending, so the server is still reading from it.
        self.assertTrue(fetch.sender.is_alive())
        self.assert_stopped_cleanly(server, server.press_enter(PROMPT_STOP_SECONDS))

    def test_each_stop_signal_stops_the_server_as_enter_does_while_a_client_is_mid_reply(self):
        expected = file_reply("image/bmp", BIG_FILE)
        for number, reason_line in STOP_SIGNALS:
            with self.subTest(signal=number.name):
                if signal.getsignal(number) == signal.SIG_IGN:
                    self.skipTest("this test's process ignores {}, and so would the server "
                                  "it starts".format(number.name))
                server = self.start_server(files=dict(FILES, **{"big.bmp": BIG_FILE}))
                server.wait_until_listening()
                fetch = SlowFetch(get("/big.bmp"), send_at_once)
                reading = threading.Thread(target=fetch.start)
                reading.start()
                self.addCleanup(fetch.finish, 0)
                self.assertTrue(fetch.reply_started.wait(REPLY_SECONDS))
                server.process.send_signal(number)
                status = server.process.wait(timeout=PROMPT_STOP_SECONDS)
                reading.join(REPLY_SECONDS)
                self.assertFalse(reading.is_alive())
                # Ended by the server's stop, not by the client's own time-out.
                self.assertNotIn("timed out", fetch.end)
                self.assertLess(len(fetch.reply), len(expected))
                self.assertTrue(expected.startswith(fetch.reply))
                self.assert_stopped_cleanly(server, status, reason_line)

    @unittest.skipUnless(FAILING_START_EXECUTABLE, "no build with a failing socket library")
    def test_a_socket_library_that_cannot_start_ends_the_server_at_once(self):
        server = self.start_server(executable=FAILING_START_EXECUTABLE)
        status = server.process.wait(timeout=60)
        self.assertEqual(status, 0)
        self.assertEqual(server.console(),
                         b"Error: Unable to initialize Winsock.\n" + TERMINATED_LINE + b"\n")


if __name__ == "__main__":
    import harness
    harness.main()
