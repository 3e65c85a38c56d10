"""A copy of the server installed in a folder that the test names, with decoys around it.

An installation is <root>/<home>/<bin>/<executable> with its own web root in
<root>/<home>/webroot, where <root> is a fresh temporary folder and also the server's
current folder. Its paths may pass the system's path limit: every file is made in its
folder by name, and a program that cannot be started by its full path is started through
a short link to its folder. A decoy is a folder that a server misreading its own path
would take for its own: a web root whose index.html holds DECOY_INDEX, or an empty folder
where such a server would write its log.
"""

import os
import shutil
import subprocess
import tempfile

from harness import (LISTENING_LINE, NOT_FOUND, REPLY_SECONDS, STARTUP_SECONDS, exchange,
                     file_reply, get)
from start_wait import wait_for_start

OWN_INDEX = b"<p>the server's own index page</p>\n"
DECOY_INDEX = b"<p>DECOY: a folder that is not the server's own</p>\n"
LOG_NAME = "log.txt"
# The longest path that Linux file calls take, in bytes.
LONGEST_PATH = os.pathconf("/", "PC_PATH_MAX") - 1


def own_index_reply():
    return file_reply("text/html", OWN_INDEX)


def open_folder(path):
    """Opens the folder at path, making every folder on the way that is missing, a name at a
    time, so that path may pass the path limit. Returns its descriptor."""
    folder = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in path.strip("/").split("/"):
            try:
                os.mkdir(name, dir_fd=folder)
            except FileExistsError:
                pass
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
    except BaseException:
        os.close(folder)
        raise
    return folder


def write_file(path, content, mode=0o644):
    """Writes content to the file at path, making its folders; path may pass the limit."""
    folder_path, name = os.path.split(path)
    folder = open_folder(folder_path)
    try:
        descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode, dir_fd=folder)
    finally:
        os.close(folder)
    with open(descriptor, "wb") as file:
        file.write(content)


def padded_home(root, length, tail):
    """A home (a list of folder names) that makes os.path.join(root, *home, *tail) exactly
    length characters long, in as few folders of at most 200 characters as it takes."""
    # Each folder of the home adds its name and one separator.
    rest = length - len(os.path.join(root, *tail))
    count = -(-rest // 201)
    size, larger = divmod(rest - count, count)
    return ["p" * (size + 1)] * larger + ["p" * size] * (count - larger)


class Installation:
    """One copy of the server. home is the installation's folder below root, as a list of
    names (each may hold characters that a path form misreads), or a function that makes
    that list from root; bin is the name of the folder that holds the executable, and name
    the executable's own name (the name it has by default). environment adds to the
    server's environment."""

    def __init__(self, executable, home, bin_name="bin", launcher=(), environment=None,
                 name=None):
        self.root = tempfile.mkdtemp(prefix="webserver-folders-")
        if callable(home):
            home = home(self.root)
        self.home = os.path.join(self.root, *home)
        self.bin = os.path.join(self.home, bin_name)
        os.close(open_folder(self.bin))
        self.executable = os.path.join(self.bin, name or os.path.basename(executable))
        with open(executable, "rb") as file:
            write_file(self.executable, file.read(), 0o755)
        self.write(os.path.join(self.home, "webroot", "index.html"), OWN_INDEX)
        self.launcher = list(launcher)
        self.environment = dict(os.environ, **(environment or {}))
        self.console_path = os.path.join(self.root, "console.txt")
        self.process = None

    @staticmethod
    def write(path, content):
        write_file(path, content)

    def add_decoy(self, web_root, log_folder=None):
        """Makes a decoy web root, <root>/<web_root...> with its index page, and a decoy log
        folder <root>/<log_folder...>, each given as a list of names."""
        self.write(os.path.join(self.root, *web_root, "index.html"), DECOY_INDEX)
        if log_folder is not None:
            os.makedirs(os.path.join(self.root, *log_folder), exist_ok=True)

    def add_decoy_installation(self, *names):
        """Makes a decoy installation at <root>/<names...>: a web root and a log folder."""
        self.add_decoy([*names, "webroot"], [*names, "bin"])

    def start(self, program=None, pass_fds=()):
        """Starts the server, as program when given (a path that leads to the executable,
        with the descriptors pass_fds left open for it)."""
        if program is None:
            program = self.executable
        if len(os.fsencode(program)) > LONGEST_PATH:
            # Too long for the system to start by its path: through a link to its folder.
            link = os.path.join(self.root, "b")
            os.symlink(os.path.relpath(self.bin, self.root), link)
            program = os.path.join(link, os.path.basename(program))
        with open(self.console_path, "wb") as console:
            self.process = subprocess.Popen(
                self.launcher + [program], stdin=subprocess.PIPE, stdout=console,
                stderr=subprocess.STDOUT, cwd=self.root, env=self.environment,
                pass_fds=pass_fds)
        wait_for_start(lambda: LISTENING_LINE in self.console(), self.process,
                       "the server to listen", STARTUP_SECONDS, [("console", self.console_path)])
        return self

    def console(self):
        with open(self.console_path, "rb") as file:
            return file.read()

    def replies(self, paths=("/", "/index.html")):
        """The replies to the requests for paths: by default the index page, by both of its
        names."""
        return [exchange(get(path)) for path in paths]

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
