"""End-to-end tests of the server executable under a memory limit that allocations do not
see: a memory control group, which the kernel enforces by killing a process whose pages
pass it. The server must answer "500 Server Error" for what would pass it, and live.

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE; WEBSERVER_SANITIZE names the sanitizers it was built with, if any.
"""

import os
import socket
import time
import unittest

from harness import SERVER_ERROR, ServerUnderTest, connect, exchange, file_reply, get, \
    read_to_end
from memory_group import MemoryGroup

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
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


if __name__ == "__main__":
    import harness
    harness.main()
