"""A copy of the server installed in a folder that the test names, with decoys around it.

An installation is <root>/<home>/<bin>/<executable> with its own web root in
<root>/<home>/webroot, where <root> is a fresh temporary folder and also the server's
current folder. A decoy is a folder that a server misreading its own path would take for
its own: a web root whose index.html holds DECOY_INDEX, or an empty folder where such a
server would write its log.
"""

import os
import shutil
import subprocess
import tempfile

from harness import (LISTENING_LINE, NOT_FOUND, REPLY_SECONDS, STARTUP_SECONDS, exchange,
                     file_reply, get, wait_for)

OWN_INDEX = b"<p>the server's own index page</p>\n"
DECOY_INDEX = b"<p>DECOY: a folder that is not the server's own</p>\n"
LOG_NAME = "log.txt"


def own_index_reply():
    return file_reply("text/html", OWN_INDEX)


class Installation:
    """One copy of the server. home is the installation's folder below root, as a list of
    names (each may hold characters that a path form misreads); bin is the name of the
    folder that holds the executable. environment adds to the server's environment."""

    def __init__(self, executable, home, bin_name="bin", launcher=(), environment=None):
        self.root = tempfile.mkdtemp(prefix="webserver-folders-")
        self.home = os.path.join(self.root, *home)
        self.bin = os.path.join(self.home, bin_name)
        os.makedirs(self.bin)
        self.executable = os.path.join(self.bin, os.path.basename(executable))
        shutil.copy2(executable, self.executable)
        self.write(os.path.join(self.home, "webroot", "index.html"), OWN_INDEX)
        self.launcher = list(launcher)
        self.environment = dict(os.environ, **(environment or {}))
        self.console_path = os.path.join(self.root, "console.txt")
        self.process = None

    @staticmethod
    def write(path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)

    def add_decoy(self, web_root, log_folder=None):
        """Makes a decoy web root, <root>/<web_root...> with its index page, and a decoy log
        folder <root>/<log_folder...>, each given as a list of names."""
        self.write(os.path.join(self.root, *web_root, "index.html"), DECOY_INDEX)
        if log_folder is not None:
            os.makedirs(os.path.join(self.root, *log_folder), exist_ok=True)

    def add_decoy_installation(self, *names):
        """Makes a decoy installation at <root>/<names...>: a web root and a log folder."""
        self.add_decoy([*names, "webroot"], [*names, "bin"])

    def start(self):
        with open(self.console_path, "wb") as console:
            self.process = subprocess.Popen(
                self.launcher + [self.executable], stdin=subprocess.PIPE, stdout=console,
                stderr=subprocess.STDOUT, cwd=self.root, env=self.environment)
        wait_for(lambda: LISTENING_LINE in self.console(), STARTUP_SECONDS,
                 "the server to listen")
        return self

    def console(self):
        with open(self.console_path, "rb") as file:
            return file.read()

    def replies(self):
        """The replies to the requests for the index page, by both of its names."""
        return [exchange(get(path)) for path in ("/", "/index.html")]

    def stop(self):
        """Sends Enter; returns the exit status."""
        self.process.stdin.write(b"\n")
        self.process.stdin.flush()
        return self.process.wait(timeout=REPLY_SECONDS + STARTUP_SECONDS)

    def logs(self):
        """The paths, relative to root, of every log file written anywhere below root."""
        return sorted(os.path.relpath(os.path.join(parent, LOG_NAME), self.root)
                      for parent, _, names in os.walk(self.root) if LOG_NAME in names)

    def own_log(self):
        return os.path.relpath(os.path.join(self.bin, LOG_NAME), self.root)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stdin.close()
        shutil.rmtree(self.root, ignore_errors=True)
