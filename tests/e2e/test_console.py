"""End-to-end tests of the server when its console does not take output: a pipe that
nobody reads, and one that is read only late.

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE.
"""

import os
import subprocess
import unittest

from harness import ServerUnderTest, file_reply, get
from unread_console import check_unread_console

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
INDEX = b"<!DOCTYPE html>\n<title>fixture</title>\n<p>index page</p>\n"


class UnreadConsole(unittest.TestCase):
    def check(self, read_late):
        server = ServerUnderTest(EXECUTABLE, {"index.html": INDEX}, console=subprocess.PIPE)
        self.addCleanup(server.close)
        server.start()
        check_unread_console(self, server, get("/"), file_reply("text/html", INDEX), b"\n",
                             read_late)

    def test_a_console_that_nobody_reads_holds_neither_the_serving_nor_the_stop(self):
        self.check(read_late=False)

    def test_a_console_read_late_shows_every_line_in_order(self):
        self.check(read_late=True)


if __name__ == "__main__":
    import harness
    harness.main()
