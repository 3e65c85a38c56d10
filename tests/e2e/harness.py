"""Runs the real server executable in a folder of its own and talks to it over loopback.

The server listens on port 80, so the tests run inside a private network namespace
(see run_in_namespace.sh), where the port is free and no traffic leaves the machine.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

HOST = "127.0.0.1"
PORT = 80
LISTENING_LINE = b"Info: listening for socket connections..."
TERMINATED_LINE = b"Info: Application terminated."
PROMPT = b"Press Enter to quit...\n\n"
STARTUP_SECONDS = 60
REPLY_SECONDS = 20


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
    command line (for example ["wine"] for the Windows build).
    """

    def __init__(self, executable, files, launcher=(), stdin_data=None):
        self.root = tempfile.mkdtemp(prefix="webserver-e2e-")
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
        self.console_path = os.path.join(self.root, "console.txt")
        self.errors_path = os.path.join(self.root, "errors.txt")
        self.process = None

    @property
    def log_path(self):
        return os.path.join(self.bin, "log.txt")

    def start(self):
        """Starts the server with its console output in a file, as a user would redirect it."""
        console = open(self.console_path, "wb")
        errors = open(self.errors_path, "wb")
        stdin = subprocess.PIPE if self.stdin_data is None else open(self.stdin_data, "rb")
        self.process = subprocess.Popen(
            self.launcher + [self.executable], stdin=stdin, stdout=console, stderr=errors,
            cwd=self.root)
        console.close()
        errors.close()
        return self

    def wait_until_listening(self, count=1):
        wait_for(lambda: self.console().count(LISTENING_LINE) >= count, STARTUP_SECONDS,
                 "the server to listen")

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


def exchange(request):
    """Sends one request on a new connection and returns the whole reply."""
    with connect() as client:
        client.sendall(request)
        return read_to_end(client)


def file_reply(content_type, body):
    header = "HTTP/1.0 200 OK\nContent-Type: {}\nContent-Length: {}\n\n".format(
        content_type, len(body))
    return header.encode("ascii") + body
