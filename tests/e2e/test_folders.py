"""End-to-end tests of the Linux server in folders that its own path form misreads, and in
the root folder.

The server's own path form takes "\\" for a separator, so a folder named site\\x would read
as the two folders site and x. A path may also be too long for the system's file calls
once the server puts the names of its files after it, and the system may report a path
that leads to no file at all: that of an executable deleted after its start, or of one
that runs from memory ("/memfd:webserver (deleted)"), or one that leads to another file
made at that path since. Such an installation must not be
misread: the server says at the start that it cannot find its own folders, serves no
file, writes no log file, and stops on Enter as usual.

An executable in the root folder has no parent folder to hold its web root: it serves
webroot of the current folder, and says so by that folder's full path.

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from installation import DECOY_INDEX, NOT_FOUND, Installation, own_index_reply, padded_home

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
ERROR_BEGINNING = b"Error: unable to find the server's own folders: "
# What the start says is served when the server cannot find its own folders.
NO_WEB_ROOT_LINE = b"Info: serving no files on port 80: the web root is not known\n"
ERROR_END = b"; no file will be served and no log file written.\n"
BACKSLASH = b"a name in the path of its executable holds a backslash"
TOO_LONG = b"the path of its executable is too long for the system's path limit"
NOT_ITS_FILE = (b"the path of its executable names no file that is the running executable "
                b"(it was deleted or replaced, or it runs from memory)")

# (the installation's folder, the folder that a misreading server would take for its own)
BACKSLASH_CASES = [
    # site\x/bin/webserver would read as site/x/bin/webserver.
    (["X", "site\\x"], ["X", "site", "x"]),
    # a\..\../bin/webserver would read as a/../../bin/webserver: outside the installation.
    (["inst", "a\\..\\.."], []),
]

# The executable's path leaves room for the longest name that the server gives a file
# beside it, a moved-aside log of 27 bytes, within the 4,095 bytes that a file call takes:
# (the length of the executable's path in bytes, whether the server finds its folders).
LENGTH_CASES = [
    (4068, True),
    (4069, False),
    # Read whole, but the log files' names beside it would pass the limit.
    (4095, False),
    # Too long for the system to report at all.
    (4100, False),
]


# Runs the program given after it as the executable of the root folder: in a mount namespace
# of its own, whose mounts no other process sees, the program's folder becomes the root,
# with the system's /usr (and through the links lib and lib64, its libraries) and /proc
# mounted in it, read only.
ROOT_FOLDER_SCRIPT = ('folder=${1%/*} && for name in usr proc; do '
                      'mount --bind -o ro "/$name" "$folder/$name" || exit 1; done && '
                      'exec chroot "$folder" "/${1##*/}"')
ROOT_FOLDER_LAUNCHER = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        ROOT_FOLDER_SCRIPT, "sh"]


def make_root_folder(folder):
    """Makes in folder what ROOT_FOLDER_LAUNCHER mounts on, and the links to the libraries."""
    for name in ("usr", "proc"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    for name in ("lib", "lib64"):
        os.symlink(os.path.join("usr", name), os.path.join(folder, name))


def why_no_root_folder():
    """None when ROOT_FOLDER_LAUNCHER can run a program here, or why it cannot: tried with
    the system's own true, in a folder of its own."""
    true = shutil.which("true")
    if true is None or shutil.which("unshare") is None or shutil.which("chroot") is None:
        return "unshare, chroot or true is missing"
    folder = tempfile.mkdtemp(prefix="webserver-root-")
    try:
        make_root_folder(folder)
        shutil.copy2(true, os.path.join(folder, "true"))
        done = subprocess.run(ROOT_FOLDER_LAUNCHER + [os.path.join(folder, "true")],
                              capture_output=True, timeout=60)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if done.returncode != 0:
        return "no program can run from a root folder of its own here: {}".format(
            done.stderr.decode(errors="replace").strip())
    return None


def start_from_deleted_file(server):
    """Starts the server from its file after the file has lost its name."""
    descriptor = os.open(server.executable, os.O_RDONLY | os.O_CLOEXEC)
    os.unlink(server.executable)
    return descriptor


def start_from_file_replaced_at_its_reported_path(server):
    """Starts the server from its file after the file has lost its name, with another file
    (a copy of the server, on the same file system) at the path that the system then
    reports for it: the same device, another inode."""
    descriptor = start_from_deleted_file(server)
    with open(server.executable + " (deleted)", "wb") as copy:
        copy.write(os.pread(descriptor, os.fstat(descriptor).st_size, 0))
    return descriptor


def start_from_memory(server):
    """Starts the server from a copy in memory, which has no name on any disk."""
    descriptor = os.memfd_create("webserver")
    with open(server.executable, "rb") as file:
        os.write(descriptor, file.read())
    return descriptor


class OwnFolders(unittest.TestCase):
    def assert_refused(self, server, reason):
        for reply in server.replies():
            self.assertNotIn(DECOY_INDEX, reply)
            self.assertEqual(reply, NOT_FOUND)
        self.assertEqual(server.stop(), 0)
        console = server.console()
        self.assertEqual(console.count(b"Error: "), 1, console)
        self.assertIn(ERROR_BEGINNING + reason + ERROR_END, console)
        self.assertIn(NO_WEB_ROOT_LINE, console)
        self.assertTrue(console.endswith(b"Info: Application terminated.\n"), console)
        self.assertEqual(server.logs(), [])

    def assert_serves_its_own(self, server):
        self.assertEqual(server.replies(), [own_index_reply()] * 2)
        self.assertEqual(server.stop(), 0)
        self.assertNotIn(b"Error: ", server.console())
        self.assertEqual(server.logs(), [server.own_log()])

    def test_a_backslash_in_a_folder_name_serves_nothing_and_says_so(self):
        for home, decoy in BACKSLASH_CASES:
            with self.subTest(home=home), Installation(EXECUTABLE, home) as server:
                server.add_decoy_installation(*decoy)
                # A misreading server climbs from inst/a to the decoy: let that path exist.
                os.makedirs(os.path.join(server.root, *home[:-1], "a"), exist_ok=True)
                server.start()
                self.assert_refused(server, BACKSLASH)

    def test_a_path_without_room_for_the_names_of_its_files_serves_nothing_and_says_so(self):
        for length, serves in LENGTH_CASES:
            def home(root):
                return padded_home(root, length, ["bin", "webserver"])

            with self.subTest(length=length), Installation(EXECUTABLE, home) as server:
                self.assertEqual(len(os.fsencode(server.executable)), length)
                # Where a server that took the path for relative would look.
                server.add_decoy_installation()
                server.start()
                if serves:
                    self.assert_serves_its_own(server)
                else:
                    self.assert_refused(server, TOO_LONG)

    def test_a_path_that_names_no_file_of_the_executable_serves_nothing_and_says_so(self):
        starts = (start_from_deleted_file, start_from_file_replaced_at_its_reported_path,
                  start_from_memory)
        for start in starts:
            with self.subTest(start=start.__name__), Installation(EXECUTABLE, ["inst"]) as server:
                # "/memfd:webserver (deleted)" would put the web root in the current folder.
                server.add_decoy_installation()
                descriptor = start(server)
                try:
                    server.start("/proc/self/fd/{}".format(descriptor), (descriptor,))
                finally:
                    os.close(descriptor)
                self.assert_refused(server, NOT_ITS_FILE)

    def test_an_executable_in_the_root_folder_serves_the_web_root_of_the_current_folder(self):
        reason = why_no_root_folder()
        if reason is not None:
            self.skipTest(reason)
        with Installation(EXECUTABLE, [], bin_name="", launcher=ROOT_FOLDER_LAUNCHER) as server:
            make_root_folder(server.root)
            server.start()
            # Its web root, webroot of the current folder (the root), shown by its full path.
            self.assertIn(b"Info: serving /webroot on port 80\n", server.console())
            self.assert_serves_its_own(server)

    def test_an_executable_whose_own_name_ends_as_a_deleted_one_serves_its_own(self):
        with Installation(EXECUTABLE, ["inst"], name="webserver (deleted)") as server:
            server.start()
            self.assert_serves_its_own(server)


if __name__ == "__main__":
    if not EXECUTABLE:
        raise SystemExit(__doc__)
    import harness
    harness.main()
