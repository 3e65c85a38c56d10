"""End-to-end tests of the server's memory: under a memory limit that allocations do not
see (a memory control group, which the kernel enforces by killing a process whose pages
pass it), the server must answer "500 Server Error" for what would pass it, and live; and
once a load has gone, the memory it took must go back to the system.

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE, the test build with short bounds (a piece of a reply must be taken
within 1 s) from WEBSERVER_SHORT_BOUNDS_EXECUTABLE; WEBSERVER_SANITIZE names the sanitizers
they were built with, if any.
"""

import os
import socket
import time
import unittest

from harness import HOST, PORT, SERVER_ERROR, ServerUnderTest, connect, exchange, \
    file_reply, get, read_to_end, wait_for
from memory_group import MemoryGroup

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
SHORT_BOUNDS_EXECUTABLE = os.environ.get("WEBSERVER_SHORT_BOUNDS_EXECUTABLE", "")
SANITIZERS = os.environ.get("WEBSERVER_SANITIZE", "")

MEBIBYTE = 1024 * 1024
LIMIT = 256 * MEBIBYTE
# Replies of this file, all in flight at once, would need more than the limit.
LARGE = bytes(range(256)) * (16 * MEBIBYTE // 256)
CLIENTS = 24
WAVES = 4
SECONDS = 60
INDEX_PAGE = b"<!DOCTYPE html>\n<title>fixture</title>\n<p>index page</p>\n"
INDEX_REPLY = file_reply("text/html", INDEX_PAGE)


def status_bytes(pid, field):
    """A memory field of the process's status (VmRSS, VmHWM), in bytes; 0 when absent."""
    with open("/proc/{}/status".format(pid)) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def open_descriptors(pid):
    return len(os.listdir("/proc/{}/fd".format(pid)))


def peak_resident(pid):
    """The most memory the process has held resident, in bytes (VmHWM)."""
    with open("/proc/{}/status".format(pid)) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


@unittest.skipIf(SANITIZERS, "a sanitizer's own memory is no part of the server's budget")
class UnderAMemoryLimit(unittest.TestCase):
    def setUp(self):
        self.group = MemoryGroup(LIMIT, "webserver-test-{}".format(os.getpid()))
        self.server = ServerUnderTest(EXECUTABLE, {"index.html": INDEX_PAGE, "large.bin": LARGE},
                                      launcher=self.group.launcher)
        # Last in, first out: the server ends before its group is removed.
        self.addCleanup(self.group.close)
        self.addCleanup(self.server.close)

    def fetch_all_at_once(self, path):
        """Asks for path on CLIENTS connections before reading any, so that every reply is
        in flight at once (a worker holds its block until the client has taken all but what
        the sockets hold). Returns the replies."""
        clients = []
        try:
            for _ in range(CLIENTS):
                client = connect()
                client.settimeout(SECONDS)
                client.sendall(get(path))
                clients.append(client)
            time.sleep(0.5)
            return [read_to_end(client) for client in clients]
        finally:
            for client in clients:
                client.close()

    def test_large_replies_past_the_limit_are_server_errors_and_the_server_lives(self):
        self.server.start()
        self.server.wait_until_listening()
        expected = file_reply("application/octet-stream", LARGE)
        # Waves one after another: what the allocator keeps of one wave's freed blocks must
        # not add to the next wave's, beyond about one block.
        first_peak = None
        for wave in range(WAVES):
            replies = self.fetch_all_at_once("/large.bin")
            served = sum(1 for reply in replies if reply == expected)
            refused = sum(1 for reply in replies if reply == SERVER_ERROR)
            others = [len(reply) for reply in replies if reply not in (expected, SERVER_ERROR)]
            self.assertEqual(others, [], "wave {}".format(wave))
            self.assertGreater(served, 0)
            self.assertGreater(refused, 0)
            if first_peak is None:
                first_peak = peak_resident(self.server.process.pid)
        peak = peak_resident(self.server.process.pid)
        self.assertLess(peak, first_peak + len(LARGE), "resident at most, in bytes")
        self.assertLess(peak, LIMIT)

        self.assertIsNone(self.server.process.poll(), "the server ended")
        self.assertEqual(self.group.oom_kills(), 0)
        # The blocks are handed back: the next large replies are served whole.
        self.assertEqual(exchange(get("/large.bin")), expected)
        self.assertEqual(exchange(get("/")), INDEX_REPLY)
        self.assertEqual(self.server.press_enter(), 0)
        self.assertEqual(self.server.errors(), b"")


# Clients that ask for a file and read nothing: together far more than the server holds
# otherwise, each held until the short build's send bound lets it go.
NON_READERS = 64
NON_READER_FILE = b"n" * (8 * MEBIBYTE)
# The slack that the memory may keep once the load has gone: what the allocator may keep of
# freed blocks, the idle threads' stacks, the sockets' user-side records.
KEPT_AFTER_LOAD = 64 * MEBIBYTE
# A baseline below this counts as this: a server that starts small may grow a little.
LEAST_BASELINE = 32 * MEBIBYTE
# From the last reply's release: what a give-back may take.
GIVE_BACK_SECONDS = 2
LET_GO_SECONDS = 30


@unittest.skipUnless(SHORT_BOUNDS_EXECUTABLE, "no test build with short bounds")
@unittest.skipIf(SANITIZERS, "a sanitizer keeps freed memory for itself, by design")
class AfterALoad(unittest.TestCase):
    def test_memory_goes_back_once_many_non_readers_are_let_go(self):
        # Descriptors for every non-reader, its file and some to spare: the cap is half.
        limit = 4 * NON_READERS + 64
        server = ServerUnderTest(SHORT_BOUNDS_EXECUTABLE,
                                 {"index.html": INDEX_PAGE, "large.bin": NON_READER_FILE},
                                 launcher=["prlimit", "--nofile={0}:{0}".format(limit), "--"])
        self.addCleanup(server.close)
        server.start()
        server.wait_until_listening()
        pid = server.process.pid
        # One of each reply first, so that the baseline holds what serving itself needs.
        self.assertEqual(exchange(get("/large.bin")),
                         file_reply("application/octet-stream", NON_READER_FILE))
        descriptors = open_descriptors(pid)
        baseline = status_bytes(pid, "VmRSS")

        clients = []
        self.addCleanup(lambda: [client.close() for client in clients])
        for _ in range(NON_READERS):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.settimeout(LET_GO_SECONDS)
            client.connect((HOST, PORT))
            client.sendall(get("/large.bin"))
            clients.append(client)
        # The load is there: most of the replies are held at once.
        wait_for(lambda: status_bytes(pid, "VmRSS") > baseline + NON_READERS * len(NON_READER_FILE) // 2,
                 LET_GO_SECONDS, "the replies of the non-readers to be held")
        peak = status_bytes(pid, "VmRSS")
        # A worker hands its reply back before it closes the connection: once the server
        # holds no more descriptors than before, every large reply has been released.
        wait_for(lambda: open_descriptors(pid) <= descriptors, LET_GO_SECONDS,
                 "the server to let the non-readers go")
        released = time.monotonic()
        bound = max(baseline, LEAST_BASELINE) + KEPT_AFTER_LOAD
        resident = status_bytes(pid, "VmRSS")
        while resident > bound and time.monotonic() - released < GIVE_BACK_SECONDS:
            time.sleep(0.05)
            resident = status_bytes(pid, "VmRSS")
        self.assertLessEqual(
            resident, bound,
            "{:.1f} MiB resident {} s after the load, {:.1f} MiB before it, {:.1f} MiB at "
            "its peak".format(resident / MEBIBYTE, GIVE_BACK_SECONDS, baseline / MEBIBYTE,
                              peak / MEBIBYTE))

        self.assertEqual(exchange(get("/")), INDEX_REPLY)
        self.assertEqual(server.press_enter(), 0)
        self.assertEqual(server.errors(), b"")


if __name__ == "__main__":
    import harness
    harness.main()
