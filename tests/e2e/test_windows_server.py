"""End-to-end test of the Windows executable under Wine, over real sockets on port 80.

    test_windows_server.py LAUNCHER...

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE; LAUNCHER is the command that runs a Windows program here, with the
program's path after it (run-under-wine.sh --isolated PREFIX, which gives it a Wine server
of its own in this namespace).
"""

import os
import re
import subprocess
import sys
import unittest
from unittest import mock

from harness import (LARGE_FILE, NOT_FOUND, SERVER_ERROR, ServerUnderTest, SlowFetch,
                     check_lossless_fetches, exchange, file_reply, get, send_without_end)

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
LAUNCHER = []
# Making a Wine prefix takes up to a minute, and this may be the prefix's first use.
PREFIX_SECONDS = 600
STOP_SECONDS = 60
# Longer than a stop takes under Wine, shorter than a connection that keeps sending is read
# from (30 s).
PROMPT_STOP_SECONDS = 20

INDEX = b"<!DOCTYPE html>\r\n<title>fixture</title>\n<p>index page</p>\n"
# Every byte value: a file read in text mode would lose its carriage returns or end at the
# first end-of-file mark (26).
IMAGE = bytes(range(256)) * 8
FILES = {"index.html": INDEX, "img/logo.gif": IMAGE, "docs/readme.txt": b"readme"}

# The console is in text mode on Windows: every "\n" reaches it as CR LF.
PROMPT = b"Press Enter to quit...\r\n\r\n"
TERMINATED_LINE = b"Info: Application terminated.\r\n"
# A line of Wine's trace of module loads: the process, and the module's path.
LOADED_MODULE = re.compile(rb"^([0-9a-f]{4}):[0-9a-f]{4}:trace:loaddll:\w+ Loaded L\"([^\"]*)\"",
                           re.MULTILINE)
LOG_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (Info|Error) - [^\r\n]*")


def setUpModule():
    # A first Windows program, so that the prefix exists before the server's start is timed.
    subprocess.run(LAUNCHER + ["cmd.exe", "/c", "exit 0"], check=True, timeout=PREFIX_SECONDS,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


class WindowsServer(unittest.TestCase):
    def make_server(self, files):
        """A server of files run under Wine; a start that fails shows what Wine's own
        programs printed too."""
        server = ServerUnderTest(EXECUTABLE, files, launcher=LAUNCHER)
        self.addCleanup(server.close)
        server.start_logs.append(("Wine's own programs", LAUNCHER[-1] + ".system.log"))
        return server

    def test_serves_refuses_stops_on_enter_and_logs_lines_ending_in_cr_lf(self):
        server = self.make_server(FILES)
        server.start()
        server.wait_until_listening()

        cases = [
            (get("/"), file_reply("text/html", INDEX)),
            (get("/index.html"), file_reply("text/html", INDEX)),
            (get("/img/logo.gif"), file_reply("image/gif", IMAGE)),
            (get("/docs/readme.txt"), file_reply("application/octet-stream", b"readme")),
            (get("/missing.html"), NOT_FOUND),
            (get("/docs"), NOT_FOUND),
            (get("/docs/"), NOT_FOUND),
            (get("/../bin/log.txt"), NOT_FOUND),
            (get("/..\\bin\\log.txt"), NOT_FOUND),
            # Names that Windows keeps for its devices, in any folder, with any extension.
            (get("/CON"), NOT_FOUND),
            (get("/nul.txt"), NOT_FOUND),
            (get("/img/AUX.gif"), NOT_FOUND),
            (get("/COM1"), NOT_FOUND),
            # A Windows file name never holds a colon: these would name streams of the file.
            (get("/index.html:Zone.Identifier"), NOT_FOUND),
            (get("/index.html::$DATA"), NOT_FOUND),
            (get("/img/logo.gif:$DATA"), NOT_FOUND),
            (b"POST / HTTP/1.0\r\n\r\n", SERVER_ERROR),
            (b"GET /\r\n\r\n", SERVER_ERROR),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(exchange(request), expected)

        self.assertEqual(server.press_enter(STOP_SECONDS), 0)
        console = server.console()
        self.assertIn(PROMPT, console)
        self.assertTrue(console.endswith(TERMINATED_LINE), console)
        self.assertEqual(server.errors(), b"")

        log = server.log()
        self.assertTrue(log.endswith(b"\r\n"), log)
        lines = log.split(b"\r\n")[:-1]
        for line in lines:
            self.assertRegex(line, LOG_LINE)
        self.assertRegex(lines[0], rb": Info - serving [A-Z]:\\.*\\webroot on port 80$")
        self.assertTrue(lines[1].endswith(b": Info - listening for socket connections..."), lines)
        self.assertTrue(lines[-1].endswith(b": Info - Application terminated."), lines)
        self.assertEqual([line for line in lines if b": Error - " in line], [])

    def test_large_replies_arrive_whole_and_enter_stops_while_a_client_still_sends(self):
        server = self.make_server({"large.bmp": LARGE_FILE})
        server.start()
        server.wait_until_listening()
        expected = file_reply("image/bmp", LARGE_FILE)
        check_lossless_fetches(self, "/large.bmp", expected)

        fetch = SlowFetch(get("/large.bmp"), send_without_end).start()
        self.addCleanup(fetch.finish, 0)
        self.assertEqual(fetch.reply, expected)
        # The client goes on sending, so the server is still reading from it.
        self.assertTrue(fetch.sender.is_alive())
        self.assertEqual(server.press_enter(PROMPT_STOP_SECONDS), 0)
        self.assertEqual(server.errors(), b"")

    def test_the_standard_error_holds_only_what_the_servers_own_process_writes(self):
        # Wine's own programs of the prefix (services, the driver hosts, explorer) start
        # beside the server; with Wine's trace of module loads on, each line names its
        # process, and every one must be the server's.
        server = self.make_server(FILES)
        with mock.patch.dict(os.environ, {"WEBSERVER_WINEDEBUG": "+pid,+tid,+loaddll"}):
            server.start()
        server.wait_until_listening()
        self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))
        self.assertEqual(server.press_enter(STOP_SECONDS), 0)
        loads = LOADED_MODULE.findall(server.errors())
        self.assertIn(b"webserver.exe", b" ".join(module for _, module in loads))
        self.assertEqual({process for process, _ in loads}, {loads[0][0]}, loads)


if __name__ == "__main__":
    LAUNCHER = sys.argv[1:]
    if not EXECUTABLE or not LAUNCHER:
        sys.exit(__doc__)
    import harness
    harness.main(argv=sys.argv[:1])
