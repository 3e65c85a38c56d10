"""End-to-end tests of the server under overload: clients that do not read their reply,
idle and trickling clients that reconnect as soon as they are let go, and bursts past the
open-file limit.

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE, the test build with short bounds from
WEBSERVER_SHORT_BOUNDS_EXECUTABLE: in that build a piece of a reply must be taken within
1 s and a connection is read from for 3 s at most after its reply (quiet for 1 s at most),
while the wait for a request, the pressure bound and the mark are the server's own. The
open-file limit is set with prlimit; the server's cap on connections follows from it.
"""

import ctypes
import itertools
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from harness import (HOST, PORT, SERVER_ERROR, ServerUnderTest, exchange, file_reply, get,
                     read_to_end, run_at_once, wait_for)

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
SHORT_BOUNDS_EXECUTABLE = os.environ.get("WEBSERVER_SHORT_BOUNDS_EXECUTABLE", "")

INDEX = b"<!DOCTYPE html>\n<title>fixture</title>\n<p>index page</p>\n"
INDEX_REPLY = b"HTTP/1.0 200 OK\nContent-Type: text/html\nContent-Length: %d\n\n%s" % (
    len(INDEX), INDEX)
# Far larger than what the sockets' buffers on both ends hold.
BIG = b"b" * (16 * 1024 * 1024)
FILES = {"index.html": INDEX, "big.bmp": BIG}
# A few dozen descriptors: a cap of about twenty connections.
DESCRIPTOR_LIMIT = 64
# Longer than one receive takes, so that the server reads and discards after the reply.
OVERSIZED_REQUEST = get("/", b"Cookie: " + b"c" * 6000 + b"\r\n")
# Well past the short build's bounds, far short of the real wait for a request (60 s).
LET_GO_SECONDS = 20
# The system call that copies a descriptor out of another process, and the socket option
# that sets a send buffer past the system's ordinary ceiling (Linux).
PIDFD_GETFD = 438
SO_SNDBUFFORCE = 32
# How long an honest client may wait for its whole reply while others hold the server.
HONEST_SECONDS = 10
LOG_LISTENING = b"Info - listening for socket connections..."
CONSOLE_LISTENING = b"Info: listening for socket connections..."


def open_descriptors(pid):
    return len(os.listdir("/proc/{}/fd".format(pid)))


def take_descriptor(pid, number):
    """A copy in this process of the descriptor number of the process pid, taken with
    pidfd_getfd; raises OSError where the system refuses it."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        descriptor = libc.syscall(PIDFD_GETFD, pidfd, number, 0)
    finally:
        os.close(pidfd)
    if descriptor < 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    return descriptor


def set_send_buffer(connection, size):
    """Sets the send buffer of connection to size, past the system's ordinary ceiling where
    the process may; returns whether it holds that much now (Linux doubles what it is given,
    for its own bookkeeping)."""
    try:
        connection.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, size)
    except OSError:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, size)
    return connection.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) >= 2 * size


def why_no_server_end_can_be_sized(most):
    """None when this system lets a test take a socket out of another process and give it a
    send buffer of up to most bytes; otherwise the reason. Tried on a connection and a
    process of the test's own, before any server runs."""
    with socket.create_server((HOST, 0)) as listener, \
            socket.create_connection(listener.getsockname()):
        accepted, _ = listener.accept()
        with accepted:
            holder = subprocess.Popen(["sleep", "60"], pass_fds=[accepted.fileno()])
            try:
                taken = socket.socket(fileno=take_descriptor(holder.pid, accepted.fileno()))
            except (OSError, AttributeError) as error:
                return "a socket cannot be taken out of another process here ({})".format(error)
            finally:
                holder.kill()
                holder.wait()
            with taken:
                if not set_send_buffer(taken, most):
                    return "no send buffer of {} bytes can be set here".format(2 * most)
    return None


def server_end_of(pid, client):
    """A descriptor of this process for the server's end of client's connection, taken from
    the server process, or None while the server holds no such connection."""
    port = client.getsockname()[1]
    inode = None
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if int(local.split(":")[1], 16) == PORT and int(remote.split(":")[1], 16) == port:
                inode = fields[9]
    if inode is None:
        return None
    folder = "/proc/{}/fd".format(pid)
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue  # Closed meanwhile.
        if target == "socket:[{}]".format(inode):
            return take_descriptor(pid, int(name))
    return None


def holds_socket(pid, descriptor):
    """Whether the process still holds the socket that descriptor of this process is."""
    target = os.readlink("/proc/self/fd/{}".format(descriptor))
    folder = "/proc/{}/fd".format(pid)
    for name in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, name)) == target:
                return True
        except OSError:
            continue
    return False


def honest_get(path="/"):
    """One GET on a connection of its own, given HONEST_SECONDS for each step."""
    with socket.create_connection((HOST, PORT), timeout=HONEST_SECONDS) as client:
        client.settimeout(HONEST_SECONDS)
        client.sendall(get(path))
        return read_to_end(client)


class Abusers:
    """Clients on threads of their own that hold the server in one way and reconnect as soon
    as they are let go, until stop. Each kind is a method that plays one connection."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads = []
        self.connections = 0
        self.answered = 0

    def start(self, count, play):
        for _ in range(count):
            thread = threading.Thread(target=self._loop, args=(play,))
            thread.start()
            self.threads.append(thread)

    def _loop(self, play):
        while not self.stop.is_set():
            try:
                with socket.create_connection((HOST, PORT), timeout=LET_GO_SECONDS) as client:
                    self.connections += 1
                    play(self, client)
            except OSError:
                self.stop.wait(0.05)

    def idle(self, client):
        """Sends nothing and waits until the server lets go."""
        client.settimeout(0.2)
        while not self.stop.is_set():
            try:
                if not client.recv(1):
                    return
            except socket.timeout:
                continue

    def trickling(self, client):
        """Sends a request longer than one receive, reads the reply, then a byte every
        half second (within the drain's quiet bound) until the server lets go."""
        client.sendall(OVERSIZED_REQUEST)
        client.settimeout(LET_GO_SECONDS)
        while client.recv(65536):
            pass
        while not self.stop.is_set():
            client.sendall(b"t")
            self.stop.wait(0.5)

    def trickling_request_line(self, client):
        """Sends a request line a byte at a time, a byte every 0.2 s, and never ends it, until
        the server lets go; counts in answered the connections that got any reply."""
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.settimeout(0.2)
        for byte in itertools.cycle(b"GET /index.html"):
            if self.stop.is_set():
                return
            try:
                client.sendall(bytes([byte]))
                if client.recv(1):
                    self.answered += 1
                return
            except socket.timeout:
                continue
            except OSError:
                return

    def finish(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(LET_GO_SECONDS * 2)


class OverloadTestCase(unittest.TestCase):
    def start_server(self, executable, descriptor_limit=None):
        launcher = []
        if descriptor_limit is not None:
            launcher = ["prlimit", "--nofile={0}:{0}".format(descriptor_limit), "--"]
        server = ServerUnderTest(executable, FILES, launcher=launcher)
        self.addCleanup(server.close)
        server.start()
        server.wait_until_listening()
        return server

    def assert_stops_cleanly(self, server):
        self.assertEqual(server.press_enter(), 0)
        self.assertEqual(server.errors(), b"")


@unittest.skipUnless(SHORT_BOUNDS_EXECUTABLE, "no test build with short bounds")
class SlowAndIdleClients(OverloadTestCase):
    def test_clients_that_do_not_read_are_let_go_after_the_send_bound(self):
        server = self.start_server(SHORT_BOUNDS_EXECUTABLE)
        baseline = open_descriptors(server.process.pid)
        stalled = []
        self.addCleanup(lambda: [client.close() for client in stalled])
        for _ in range(20):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect((HOST, PORT))
            client.sendall(get("/big.bmp"))
            stalled.append(client)
        self.assertEqual(honest_get(), INDEX_REPLY)
        # Each worker lets its connection go once a piece of its reply has waited out the
        # bound: the server holds nothing more than before the clients came.
        wait_for(lambda: open_descriptors(server.process.pid) <= baseline, LET_GO_SECONDS,
                 "the server to let the clients that do not read go")
        for client in stalled:
            client.settimeout(LET_GO_SECONDS)
            received = 0
            try:
                while True:
                    chunk = client.recv(1 << 20)
                    if not chunk:
                        break
                    received += len(chunk)
            except ConnectionError:
                pass
            self.assertLess(received, len(BIG), "the reply was cut short")
        self.assertEqual(honest_get(), INDEX_REPLY)
        self.assert_stops_cleanly(server)

    def test_a_client_that_reads_nothing_is_let_go_while_the_system_buffers_more_of_its_reply(self):
        # The system takes a piece (64 KiB) more into the server's send buffer every step,
        # well within the bound of the short build (1 s), as a send buffer grows when memory
        # pressure ends; the client reads nothing. The server lets it go after the bound all
        # the same, long before the steps run out.
        steps, step_seconds, narrow = 25, 0.4, 16 * 1024
        reason = why_no_server_end_can_be_sized(narrow + steps * 128 * 1024)
        if reason is not None:
            self.skipTest(reason)
        server = self.start_server(SHORT_BOUNDS_EXECUTABLE)
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect((HOST, PORT))
        descriptor = None
        deadline = time.monotonic() + LET_GO_SECONDS
        while descriptor is None and time.monotonic() < deadline:
            descriptor = server_end_of(server.process.pid, client)
            time.sleep(0.05)
        self.assertIsNotNone(descriptor, "the server did not accept the connection")
        server_end = socket.socket(fileno=descriptor)
        self.addCleanup(server_end.close)
        self.assertTrue(set_send_buffer(server_end, narrow))
        client.sendall(get("/big.bmp"))
        step = 0
        while step < steps and holds_socket(server.process.pid, descriptor):
            time.sleep(step_seconds)
            step += 1
            set_send_buffer(server_end, narrow + step * 128 * 1024)
        self.assertLess(step, steps, "held while the system kept taking bytes nobody read")
        self.assertEqual(honest_get(), INDEX_REPLY)
        self.assert_stops_cleanly(server)

    def test_idle_and_trickling_clients_that_reconnect_leave_room_for_honest_ones(self):
        server = self.start_server(SHORT_BOUNDS_EXECUTABLE, DESCRIPTOR_LIMIT)
        abusers = Abusers()
        self.addCleanup(abusers.finish)
        # Together far more than the cap, so that they would hold every connection.
        abusers.start(40, Abusers.idle)
        abusers.start(20, Abusers.trickling)
        wait_for(lambda: abusers.connections >= 40, LET_GO_SECONDS, "the clients to connect")
        # Honest clients come in groups, and each waits its turn among the others.
        for _ in range(2):
            replies = run_at_once(honest_get, 5)
            self.assertEqual([reply for reply in replies if reply != INDEX_REPLY], [])
        # They were let go and came back: the server made room for the honest clients by
        # ending connections that held a worker without a request.
        self.assertGreater(abusers.connections, 60)
        abusers.finish()
        self.assert_stops_cleanly(server)


    def test_clients_that_trickle_a_request_line_leave_room_for_honest_ones(self):
        server = self.start_server(SHORT_BOUNDS_EXECUTABLE, DESCRIPTOR_LIMIT)
        abusers = Abusers()
        self.addCleanup(abusers.finish)
        # Far more than the cap. Each byte comes well within the pressure bound, but the
        # bound is on the whole request: under pressure they are let go unanswered.
        abusers.start(40, Abusers.trickling_request_line)
        wait_for(lambda: abusers.connections >= 40, LET_GO_SECONDS, "the clients to connect")
        for _ in range(2):
            replies = run_at_once(honest_get, 5)
            self.assertEqual([reply for reply in replies if reply != INDEX_REPLY], [])
        self.assertGreater(abusers.connections, 40)
        abusers.finish()
        self.assertEqual(abusers.answered, 0)
        self.assert_stops_cleanly(server)


class DescriptorLimit(OverloadTestCase):
    def test_bursts_past_the_limit_get_every_file_and_lose_no_log_line(self):
        server = self.start_server(EXECUTABLE, DESCRIPTOR_LIMIT)
        # Idle clients first, as many as the descriptors: they would take every one.
        idle = []
        self.addCleanup(lambda: [client.close() for client in idle])
        for _ in range(DESCRIPTOR_LIMIT):
            idle.append(socket.create_connection((HOST, PORT), timeout=LET_GO_SECONDS))
        clients = 4 * DESCRIPTOR_LIMIT
        for _ in range(3):
            replies = run_at_once(lambda: exchange(get("/index.html")), clients)
            self.assertEqual([reply for reply in replies if reply != INDEX_REPLY], [])
        self.assert_stops_cleanly(server)
        listening = server.console().count(CONSOLE_LISTENING)
        self.assertGreater(listening, 3 * clients)
        self.assertEqual(server.log().count(LOG_LISTENING), listening)

    def test_connections_held_stay_below_the_limit_and_the_server_serves_once_they_end(self):
        server = self.start_server(EXECUTABLE, DESCRIPTOR_LIMIT)
        held = []
        self.addCleanup(lambda: [client.close() for client in held])
        for _ in range(DESCRIPTOR_LIMIT + 40):
            held.append(socket.create_connection((HOST, PORT), timeout=LET_GO_SECONDS))
        # The cap is reached, with descriptors to spare for a file and the log.
        wait_for(lambda: open_descriptors(server.process.pid) >= DESCRIPTOR_LIMIT // 3,
                 LET_GO_SECONDS, "the server to hold connections")
        for _ in range(20):
            self.assertLess(open_descriptors(server.process.pid), DESCRIPTOR_LIMIT - 4)
            time.sleep(0.05)
        for client in held:
            client.close()
        self.assertEqual(exchange(get("/")), INDEX_REPLY)
        self.assert_stops_cleanly(server)


PRESSURE_BEGUN = re.compile(
    rb"Error: under pressure, closing idle connections: (?:(\d+) connections held of the cap "
    rb"of (\d+))?(?:, and )?(?:(\d+) bytes of reply memory in flight of the budget of (\d+))?\n")
# The server always keeps a budget of reply memory, so the Info line always names it, also
# when no byte is in flight.
PRESSURE_PASSED = re.compile(
    rb"Info: pressure has passed: (\d+) connections held of the cap of (\d+), and (\d+) bytes "
    rb"of reply memory in flight of the budget of (\d+)\n")
# Far above what the server itself uses, far below what the non-readers' replies take.
DATA_LIMIT = 512 * 1024 * 1024
# The line that tells of replies refused for their size, one limit at a time.
OVERSIZED = re.compile(
    rb"Error: refused replies too large to send: (?:1 reply of|(\d+) replies, the latest of) "
    rb"(\d+) bytes, larger than the (reply budget|largest reply) of (\d+) bytes\n")
LARGEST_REPLY = 2147483647


class OperatorLines(OverloadTestCase):
    """What the console and the log say of what is served and of pressure."""

    def start_with(self, executable, launcher, unwritable_log=False):
        server = ServerUnderTest(executable, FILES, launcher=launcher)
        self.addCleanup(server.close)
        if unwritable_log:
            # A folder where the log file would be: no line reaches the file.
            os.makedirs(server.log_path)
        server.start()
        server.wait_until_listening()
        return server

    def assert_told_once(self, server, unwritable_log):
        """One Error line when the pressure began, one Info line when it passed, in the log
        file too unless it cannot be written. Returns the Error line's match."""
        wait_for(lambda: PRESSURE_PASSED.search(server.console()), LET_GO_SECONDS,
                 "the line that the pressure has passed")
        console = server.console()
        begun = PRESSURE_BEGUN.findall(console)
        self.assertEqual(len(begun), 1, console)
        self.assertEqual(len(PRESSURE_PASSED.findall(console)), 1, console)
        self.assertLess(console.index(PRESSURE_BEGUN.search(console).group(0)),
                        console.index(PRESSURE_PASSED.search(console).group(0)))
        if not unwritable_log:
            # The console has each line before the log file does.
            wait_for(lambda: b"Info - pressure has passed" in server.log(), LET_GO_SECONDS,
                     "the log file to hold the line that the pressure has passed")
            log = server.log()
            self.assertEqual(log.count(b"Error - under pressure"), 1)
            self.assertEqual(log.count(b"Info - pressure has passed"), 1)
        return PRESSURE_BEGUN.search(console)

    def test_the_start_says_which_folder_is_served_on_which_port(self):
        server = self.start_with(EXECUTABLE, [])
        lines = server.console().splitlines()
        expected = "Info: serving {} on port {}".format(
            os.path.realpath(server.webroot), PORT).encode()
        self.assertIn(expected, lines)
        self.assertLess(lines.index(expected), lines.index(CONSOLE_LISTENING))
        self.assert_stops_cleanly(server)

    def test_pressure_at_the_cap_is_told_once_and_every_connection_still_has_its_line(self):
        for unwritable_log in (False, True):
            with self.subTest(unwritable_log=unwritable_log):
                server = self.start_with(SHORT_BOUNDS_EXECUTABLE or EXECUTABLE,
                                         ["prlimit", "--nofile={0}:{0}".format(DESCRIPTOR_LIMIT),
                                          "--"], unwritable_log)
                try:
                    self.check_pressure_at_the_cap(server, unwritable_log)
                finally:
                    # Ended before the next case, which needs the port.
                    server.close()

    def check_pressure_at_the_cap(self, server, unwritable_log):
        # More idle clients than the cap: the server ends idle ones past the pressure bound
        # until it is back at its mark, and takes the rest from the backlog.
        idle = [socket.create_connection((HOST, PORT), timeout=LET_GO_SECONDS)
                for _ in range(DESCRIPTOR_LIMIT // 2 + 8)]
        try:
            self.check_lines_at_the_cap(server, idle, unwritable_log)
        finally:
            for client in idle:
                client.close()

    def check_lines_at_the_cap(self, server, idle, unwritable_log):
        begun = self.assert_told_once(server, unwritable_log)
        held, cap = int(begun.group(1)), int(begun.group(2))
        # The figures are the connections held and the cap, not the mark: past the mark and
        # never past the cap.
        self.assertGreater(held * 4, cap * 3, "told below the mark")
        self.assertLessEqual(held, cap, "more connections held than the cap")
        passed = PRESSURE_PASSED.search(server.console())
        self.assertEqual(int(passed.group(2)), cap)
        self.assertLessEqual(int(passed.group(1)) * 4, cap * 3, "told past the mark")
        # Idle clients hold no reply: the budget is named with nothing in flight.
        self.assertEqual(int(passed.group(3)), 0)
        # Every client is accepted in the end, each after its own line, with one more line
        # for the accept that waits.
        wait_for(lambda: server.console().count(CONSOLE_LISTENING) >= len(idle) + 1,
                 LET_GO_SECONDS, "every connection to be accepted")
        self.assertEqual(exchange(get("/index.html")), INDEX_REPLY)
        wait_for(lambda: server.console().count(CONSOLE_LISTENING) >= len(idle) + 2,
                 LET_GO_SECONDS, "the line after the last accept")
        self.assertEqual(server.console().count(CONSOLE_LISTENING), len(idle) + 2)
        for client in idle:
            client.close()
        self.assert_stops_cleanly(server)
        if not unwritable_log:
            self.assertEqual(server.log().count(LOG_LISTENING), len(idle) + 2)

    @unittest.skipUnless(SHORT_BOUNDS_EXECUTABLE, "no test build with short bounds")
    @unittest.skipIf(os.environ.get("WEBSERVER_SANITIZE"),
                     "a sanitizer's own memory counts against the data limit")
    def test_pressure_on_the_reply_budget_is_told_once(self):
        launcher = ["prlimit", "--data={0}:{0}".format(DATA_LIMIT), "--"]
        server = self.start_with(SHORT_BOUNDS_EXECUTABLE, launcher)
        # A budget of half the limit, past its high mark with these replies in flight.
        stalled = []
        self.addCleanup(lambda: [client.close() for client in stalled])
        for _ in range(DATA_LIMIT // 2 // len(BIG)):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect((HOST, PORT))
            stalled.append(client)
        # Every one of them accepted before any asks: the reply memory passes its mark while
        # the listening thread waits for a client that does not come. It looks ten times a
        # second all the same.
        wait_for(lambda: server.console().count(CONSOLE_LISTENING) > len(stalled), LET_GO_SECONDS,
                 "every client to be accepted")
        for client in stalled:
            client.sendall(get("/big.bmp"))
        wait_for(lambda: PRESSURE_BEGUN.search(server.console()), LET_GO_SECONDS,
                 "the line that pressure has begun")
        begun = self.assert_told_once(server, False)
        in_flight, budget = int(begun.group(3)), int(begun.group(4))
        self.assertGreater(in_flight * 4, budget * 3, "told below the high mark")
        self.assertLessEqual(budget, DATA_LIMIT // 2)
        passed = PRESSURE_PASSED.search(server.console())
        self.assertLessEqual(int(passed.group(3)) * 4, budget * 3, "told past the high mark")
        self.assertEqual(int(passed.group(4)), budget)
        self.assert_stops_cleanly(server)

    def test_a_file_too_large_to_send_is_told_with_its_size_and_the_limit_it_passes(self):
        # Sparse files: nothing is written, and the server refuses them before reading.
        sanitized = bool(os.environ.get("WEBSERVER_SANITIZE"))
        cases = [
            # A data limit of 256 MiB gives a budget of 128 MiB at most.
            ("larger than the reply budget", 200 * 1024 * 1024, b"reply budget",
             ["prlimit", "--data={0}:{0}".format(256 * 1024 * 1024), "--"]),
            ("larger than the largest reply", 3 * 1024 * 1024 * 1024, b"largest reply", []),
        ]
        requests = 20
        for name, size, limit_name, launcher in cases:
            with self.subTest(case=name):
                if launcher and sanitized:
                    self.skipTest("a sanitizer's own memory counts against the data limit")
                server = self.start_with(EXECUTABLE, launcher)
                try:
                    with open(os.path.join(server.webroot, "huge.bin"), "wb") as huge:
                        huge.truncate(size)
                    for _ in range(requests):
                        self.assertEqual(exchange(get("/huge.bin")), SERVER_ERROR)
                    # Told once the first is refused, from the listening thread, with no
                    # client after them; the rest wait for the next minute's line.
                    wait_for(lambda: OVERSIZED.search(server.console()), LET_GO_SECONDS,
                             "the line of the replies refused for their size")
                    told = OVERSIZED.findall(server.console())
                    self.assertEqual(len(told), 1, server.console())
                    count, latest, named, limit = told[0]
                    self.assertLessEqual(int(count or 1), requests)
                    self.assertEqual(int(latest), len(file_reply("application/octet-stream",
                                                                 b"")) + len(str(size)) - 1 + size)
                    self.assertEqual(named, limit_name)
                    self.assertGreater(int(limit), 0)
                    self.assertLess(int(limit), size)
                    if launcher:
                        self.assertLessEqual(int(limit), 128 * 1024 * 1024)
                    else:
                        self.assertEqual(int(limit), LARGEST_REPLY)
                    self.assertEqual(server.log().count(b"Error - refused replies too large"), 1)
                    self.assert_stops_cleanly(server)
                finally:
                    server.close()


if __name__ == "__main__":
    import harness
    harness.main()
