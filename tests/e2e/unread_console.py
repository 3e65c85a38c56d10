"""The server with a console that takes no output: a pipe that nobody reads, or that is
read only late. The serving and the stop must never wait for the console, log.txt must
still get every line, and what the console is shown must be the log's lines, in their
order.

The checks are shared by the Linux build (test_console.py) and the Windows build under
Wine (test_windows_server.py).
"""

import fcntl
import os
import subprocess
import threading
import time

from harness import STARTUP_SECONDS, exchange, wait_for

# One page, the smallest pipe there is, whatever the system's default: full after about a
# hundred lines.
PIPE_BYTES = 4096
CLIENTS = 5000
# From Enter to the end of the server, while its console takes nothing.
STOP_SECONDS = 2
# Longer than serving the clients or showing their lines takes on a loaded machine.
SERVING_SECONDS = 600
LISTENING = b"Info: listening for socket connections..."
TERMINATED = b"Info: Application terminated."
# Linux has the constant from Python 3.10 on.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def console_lines_of(log, line_end):
    """The console lines, "level: message", that the lines of a log file stand for, in
    their order."""
    lines = log.split(line_end)
    assert lines[-1] == b"", log[-200:]
    console = []
    for line in lines[:-1]:
        # "YYYY-MM-DD HH:MM:SS: level - message"
        level, message = line[21:].split(b" - ", 1)
        console.append(level + b": " + message)
    return console


def log_of(server):
    """What log.txt holds so far; empty before the server has made it."""
    try:
        return server.log()
    except FileNotFoundError:
        return b""


class ConsoleReader:
    """Reads what the server's console is shown, a pipe or a terminal, to its end on a
    thread of its own."""

    def __init__(self, descriptor):
        self.chunks = []
        self.thread = threading.Thread(target=self._read, args=(descriptor,), daemon=True)
        self.thread.start()

    def _read(self, descriptor):
        while True:
            try:
                chunk = os.read(descriptor, 65536)
            except OSError:
                return  # a terminal whose last writer has gone
            if not chunk:
                return
            self.chunks.append(chunk)

    def text(self):
        return b"".join(list(self.chunks))

    def finish(self, seconds):
        """Waits up to seconds for the end of the console; returns all that it held."""
        self.thread.join(seconds)
        assert not self.thread.is_alive(), "the console did not end"
        return self.text()


def serve_clients(test, server, request, expected_reply, line_end):
    """CLIENTS clients, one after another, each send request and must get expected_reply;
    then the log must hold the listening line once for each and once before the first."""
    wait_for(lambda: LISTENING.replace(b": ", b" - ", 1) in log_of(server), STARTUP_SECONDS,
             "the server to listen")
    for number in range(1, CLIENTS + 1):
        reply = exchange(request)
        if reply != expected_reply:
            test.fail("client {} got {!r}".format(number, reply[:80]))
    wait_for(lambda: console_lines_of(log_of(server), line_end).count(LISTENING) == CLIENTS + 1,
             SERVING_SECONDS, "the last listening line in the log")


def stop_in_time(test, server, has_stopped=None):
    """Enter must end the server within STOP_SECONDS (has_stopped, when given, tells whether
    the server's own process has ended, where the process started is a launcher that
    outlives it)."""
    server.process.stdin.write(b"\n")
    server.process.stdin.flush()
    entered = time.monotonic()
    try:
        if has_stopped is None:
            server.process.wait(timeout=STOP_SECONDS)
        else:
            wait_for(has_stopped, STOP_SECONDS, "the server's process to end")
    except subprocess.TimeoutExpired:
        pass
    test.assertLess(time.monotonic() - entered, STOP_SECONDS)


def check_unread_console(test, server, request, expected_reply, line_end, read_late,
                         has_stopped=None):
    """With server started with its console a pipe: serve_clients while nobody reads the
    pipe; with read_late the pipe is then read, and must come to show every line so far.
    Enter must then stop the server in time, with status 0 (stop_in_time). log.txt must
    hold every line; the pipe, every line it was shown, in the log's order, with lines
    ending in line_end."""
    fcntl.fcntl(server.process.stdout.fileno(), F_SETPIPE_SZ, PIPE_BYTES)
    serve_clients(test, server, request, expected_reply, line_end)
    reader = None
    if read_late:
        reader = ConsoleReader(server.process.stdout.fileno())
        wait_for(lambda: reader.text().count(LISTENING + line_end) == CLIENTS + 1,
                 SERVING_SECONDS, "the console to show the last listening line")
    stop_in_time(test, server, has_stopped)
    test.assertEqual(server.process.wait(timeout=SERVING_SECONDS), 0)
    test.assertEqual(server.errors(), b"")

    lines = console_lines_of(server.log(), line_end)
    test.assertTrue(lines[0].startswith(b"Info: serving "), lines[:3])
    test.assertEqual(lines.count(LISTENING), CLIENTS + 1)
    test.assertEqual(lines[-1], TERMINATED)
    test.assertEqual(len(lines), CLIENTS + 3, [line for line in lines if line != LISTENING])

    console = (reader or ConsoleReader(server.process.stdout.fileno())).finish(SERVING_SECONDS)
    prompt = b"Press Enter to quit..." + line_end + line_end
    shown = line_end.join(lines) + line_end
    test.assertEqual(console.count(prompt), 1, console[:200])
    # The prompt comes after the serving line, and before or after the first listening line.
    test.assertGreater(console.index(prompt), len(lines[0]))
    console = console.replace(prompt, b"", 1)
    if read_late:
        test.assertEqual(console, shown)
    else:
        # Only the first lines ever reached the pipe.
        test.assertTrue(shown.startswith(console), console[-200:])
        test.assertGreater(len(console), PIPE_BYTES // 2)
