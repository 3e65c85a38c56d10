"""End-to-end test of the Windows executable under Wine, over real sockets on port 80.

    test_windows_server.py LAUNCHER...

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE; LAUNCHER is the command that runs a Windows program here, with the
program's path after it (run-under-wine.sh --isolated PREFIX, which gives it a Wine server
of its own in this namespace).
"""

import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import unittest
from unittest import mock

from harness import (DEEP_PAGE, DEEP_PATH, LARGE_FILE, LISTENING_LINE, NOT_FOUND, REPLY_SECONDS,
                     SERVER_ERROR, ServerUnderTest, SlowFetch,
                     check_long_request_lines_over_shaped_links, check_lossless_fetches,
                     check_requests_in_pieces, exchange, file_reply, get, send_at_once,
                     send_without_end, wait_for)
from unread_console import (CLIENTS, SERVING_SECONDS, ConsoleReader, check_unread_console,
                            serve_clients, stop_in_time)

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
LAUNCHER = []
# Making a Wine prefix takes up to a minute, and this may be the prefix's first use.
PREFIX_SECONDS = 600
STOP_SECONDS = 60
# Longer than a stop takes under Wine, shorter than a connection that keeps sending is read
# from (30 s).
PROMPT_STOP_SECONDS = 20
# How long the handler of a console window's close holds the process, at most, for the stop.
CLOSE_SECONDS = 5

INDEX = b"<!DOCTYPE html>\r\n<title>fixture</title>\n<p>index page</p>\n"
# Every byte value: a file read in text mode would lose its carriage returns or end at the
# first end-of-file mark (26).
IMAGE = bytes(range(256)) * 8
FILES = {"index.html": INDEX, "img/logo.gif": IMAGE, "docs/readme.txt": b"readme"}

# The console is in text mode on Windows: every "\n" reaches it as CR LF.
PROMPT = b"Press Enter to quit...\r\n\r\n"
TERMINATED_LINE = b"Info: Application terminated.\r\n"
# Far more than the sockets' buffers hold, so that its worker is still sending when the server
# stops.
BIG_FILE = b"b" * (32 * 1024 * 1024)
# A line of Wine's trace of module loads: the process, and the module's path.
LOADED_MODULE = re.compile(rb"^([0-9a-f]{4}):[0-9a-f]{4}:trace:loaddll:\w+ Loaded L\"([^\"]*)\"",
                           re.MULTILINE)
LOG_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (Info|Error) - [^\r\n]*")
# What Wine's console puts around the text on a terminal: it hides and shows the cursor,
# and may move it.
TERMINAL_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
# Letters that no code page of a console but UTF-8 holds all of: two and three bytes each.
NON_ASCII_FOLDER = "webserver-e2e-\u00fc\u65e5\u672c-"

# The start of a line of log.txt, before its level and message.
LOG_PREFIX = re.compile(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: (\w+) - ")
# The line that says that the server stops for a Ctrl+C.
CTRL_C_LINE = b"Info: Ctrl+C received: stopping"


def process_tree():
    """The processes as they stand now: for each parent's number, its children's numbers and
    command lines."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(entry), "rb") as stat:
                # The parent's number follows the state, after the name in parentheses.
                parent = int(stat.read().rsplit(b")", 1)[1].split()[1])
            with open("/proc/{}/cmdline".format(entry), "rb") as command:
                children.setdefault(parent, []).append((int(entry), command.read()))
        except (OSError, ValueError, IndexError):
            continue
    return children


def descendants(pid):
    """The command lines of the processes below pid, as they stand now; a process that has
    ended shows none."""
    children = process_tree()
    found = []
    waiting = [pid]
    while waiting:
        for child, command in children.get(waiting.pop(), []):
            found.append(command)
            waiting.append(child)
    return found


def server_has_ended(server):
    """Whether the Windows process of server has ended: the launcher ends only once Wine's
    server of the run has ended too, seconds later."""
    return lambda: not any(command.startswith(server.executable.encode() + b"\0")
                           for command in descendants(server.process.pid))


def windows_process(server):
    """The Linux process in which Wine runs the server's program: the child of the launcher
    whose command line names the executable; None until it is there."""
    name = os.path.basename(server.executable).encode()
    for child, command in process_tree().get(server.process.pid, []):
        if name in command:
            return child
    return None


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

    def test_a_request_that_arrives_in_pieces_gets_the_reply_it_gets_whole(self):
        server = ServerUnderTest(EXECUTABLE, dict(FILES, **{DEEP_PATH: DEEP_PAGE}),
                                 launcher=LAUNCHER)
        self.addCleanup(server.close)
        server.start()
        server.wait_until_listening()
        check_requests_in_pieces(self)
        check_long_request_lines_over_shaped_links(self)
        self.assertEqual(server.press_enter(STOP_SECONDS), 0)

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

    def test_a_port_held_by_another_listener_is_reported_with_why(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 80))
        holder.listen()
        server = ServerUnderTest(EXECUTABLE, FILES, launcher=LAUNCHER)
        self.addCleanup(server.close)
        server.start()
        # The line that says why follows the bind error at once.
        told = (b"Error: unable to bind to listening socket\r\n"
                b"Error: port 80 is in use by another program\r\n")
        wait_for(lambda: server.console().count(b"Error: ") >= 2, STOP_SECONDS,
                 "the bind error and its reason")
        self.assertIn(told, server.console())
        self.assertEqual(server.press_enter(STOP_SECONDS), 0)
        self.assertTrue(server.console().endswith(TERMINATED_LINE), server.console())

    def test_a_missing_web_root_is_told_by_its_full_path_and_served_once_made(self):
        server = ServerUnderTest(EXECUTABLE, FILES, launcher=LAUNCHER)
        self.addCleanup(server.close)
        shutil.rmtree(server.webroot)
        server.start()
        server.wait_until_listening()
        serving = re.search(rb"Info: serving ([A-Z]:\\[^\r\n]*\\webroot) on port 80\r\n",
                            server.console())
        self.assertIsNotNone(serving, server.console())
        told = (b"Error: the web root " + serving.group(1) + b" is not there: every request "
                b"gets 404 Not Found until the folder is made\r\n")
        self.assertIn(told, server.console())
        self.assertLess(server.console().index(told), serving.start())
        self.assertEqual(exchange(get("/")), NOT_FOUND)
        os.makedirs(server.webroot)
        with open(os.path.join(server.webroot, "index.html"), "wb") as index:
            index.write(INDEX)
        self.assertEqual(exchange(get("/")), file_reply("text/html", INDEX))
        self.assertEqual(server.press_enter(STOP_SECONDS), 0)

    def test_sigint_which_wine_gives_as_ctrl_c_stops_the_server_while_a_client_is_mid_reply(self):
        # Wine turns a SIGINT to the program's process into the console's Ctrl+C event, on a
        # thread of its own, as Windows calls the handler. It gives no other console event
        # (see tests/e2e/README.md); the unit test stop_wait_test calls the handler with each.
        server = ServerUnderTest(EXECUTABLE, {"big.bmp": BIG_FILE}, launcher=LAUNCHER)
        self.addCleanup(server.close)
        server.start()
        server.wait_until_listening()
        wait_for(lambda: windows_process(server) is not None, STOP_SECONDS,
                 "the server's Wine process")
        fetch = SlowFetch(get("/big.bmp"), send_at_once)
        reading = threading.Thread(target=fetch.start)
        reading.start()
        self.addCleanup(fetch.finish, 0)
        self.assertTrue(fetch.reply_started.wait(REPLY_SECONDS))
        os.kill(windows_process(server), signal.SIGINT)
        # The same stop follows a close of the console window, after which Windows ends the
        # process within 5 s.
        wait_for(lambda: TERMINATED_LINE in server.console(), CLOSE_SECONDS,
                 "the stop to end within the time that Windows gives after a close")
        self.assertEqual(server.process.wait(timeout=PROMPT_STOP_SECONDS), 0)
        reading.join(REPLY_SECONDS)
        self.assertFalse(reading.is_alive())
        # Ended by the server's stop, not by the client's own time-out.
        self.assertNotIn("timed out", fetch.end)
        self.assertLess(len(fetch.reply), len(file_reply("image/bmp", BIG_FILE)))
        self.assertEqual(server.errors(), b"")
        # The reason comes once, before the last line, with none but the listening thread's
        # lines between them, which may still come while the server stops.
        console_lines = server.console().split(b"\r\n")
        log_lines = [LOG_PREFIX.sub(rb"\1: ", line) for line in server.log().split(b"\r\n")]
        for lines in (console_lines, log_lines):
            self.assertEqual(lines[-2:], [TERMINATED_LINE.rstrip(b"\r\n"), b""], lines)
            self.assertEqual(lines.count(CTRL_C_LINE), 1, lines)
            between = lines[lines.index(CTRL_C_LINE) + 1:-2]
            self.assertEqual([line for line in between if line != LISTENING_LINE], [], lines)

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


class UnreadConsole(unittest.TestCase):
    def check(self, read_late):
        server = ServerUnderTest(EXECUTABLE, FILES, launcher=LAUNCHER, console=subprocess.PIPE)
        self.addCleanup(server.close)
        server.start()
        check_unread_console(self, server, get("/"), file_reply("text/html", INDEX), b"\r\n",
                             read_late, server_has_ended(server))

    def test_a_console_that_nobody_reads_holds_neither_the_serving_nor_the_stop(self):
        self.check(read_late=False)

    def test_a_console_read_late_shows_every_line_in_order(self):
        self.check(read_late=True)


class Terminal(unittest.TestCase):
    def test_a_terminal_that_nobody_reads_holds_nothing_and_shows_every_letter_once_read(self):
        # Wine makes a console of a terminal: with the server's standard output a
        # pseudo-terminal, the server writes through the console's wide-character call, and
        # Wine shows the text on the terminal in the locale's UTF-8. A console that takes
        # nothing, as a selection makes one on Windows, is a terminal that nobody reads.
        terminal, server_end = pty.openpty()
        self.addCleanup(os.close, terminal)
        server = ServerUnderTest(EXECUTABLE, FILES, launcher=LAUNCHER, console=server_end,
                                 prefix=NON_ASCII_FOLDER)
        self.addCleanup(server.close)
        with mock.patch.dict(os.environ, {"LC_ALL": "C.UTF-8"}):
            server.start()
        os.close(server_end)
        serve_clients(self, server, get("/"), file_reply("text/html", INDEX), b"\r\n")
        stop_in_time(self, server, server_has_ended(server))
        # Wine's console waits for the terminal, and the launcher for Wine's console.
        shown = TERMINAL_CONTROL.sub(b"", ConsoleReader(terminal).finish(SERVING_SECONDS))
        self.assertEqual(server.process.wait(timeout=SERVING_SECONDS), 0)
        self.assertEqual(server.errors(), b"")
        folder = os.path.basename(server.root).encode()
        serving_line = shown[:shown.find(b"\n")]
        self.assertIn(b"\\" + folder + b"\\webroot", serving_line)
        # The terminal took only the first lines: the console call was still held when the
        # server ended.
        self.assertLess(shown.count(b"listening for socket connections..."), CLIENTS)

if __name__ == "__main__":
    LAUNCHER = sys.argv[1:]
    if not EXECUTABLE or not LAUNCHER:
        sys.exit(__doc__)
    import harness
    harness.main(argv=sys.argv[:1])
