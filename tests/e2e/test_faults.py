"""End-to-end tests of the server executable when the system around it fails it.

Run inside a private network namespace (run_in_namespace.sh) and, where one can be made, a
private mount namespace of their own (in_private_mounts.sh), so that a small file system
mounted here is seen by nothing else on the machine; where none can be made,
WEBSERVER_NO_PRIVATE_MOUNTS says why. The executable comes from WEBSERVER_EXECUTABLE.
"""

import errno
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import ServerUnderTest, exchange

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")

INDEX = b"<!DOCTYPE html>\n<title>fixture</title>\n<p>index page</p>\n"
FILES = {"index.html": INDEX}
INDEX_REPLY = b"HTTP/1.0 200 OK\nContent-Type: text/html\nContent-Length: %d\n\n%s" % (
    len(INDEX), INDEX)
GET_INDEX = b"GET / HTTP/1.0\r\nHost: localhost\r\n\r\n"
SECONDS = 60

# Files under /sys that report a size of a whole page and yield a few bytes.
SHORT_FILES = ["/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible",
               "/sys/kernel/mm/transparent_hugepage/enabled"]

# A whole line of log.txt as the server writes it.
LOG_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d: Info - "
                      rb"(serving .+ on port \d+|listening for socket connections\.\.\.|"
                      rb"Application terminated\.)\n")


def shares_its_parents_mounts():
    """True when this process can see that it has its parent's mount namespace, so that
    what it mounts the whole machine would see. Inside a user namespace the parent's
    namespace may not be readable: then this says False, and only a trial mount tells."""
    try:
        parent = "/proc/{}/ns/mnt".format(os.getppid())
        return os.stat("/proc/self/ns/mnt").st_ino == os.stat(parent).st_ino
    except OSError:
        return False


def why_no_private_mount():
    """None when a small file system can be mounted here unseen by the rest of the machine
    (as unshare --mount allows, also to a user who is root only in a user namespace of
    their own); otherwise the reason. Tries a small tmpfs on a temporary folder."""
    if os.environ.get("WEBSERVER_NO_PRIVATE_MOUNTS"):
        return os.environ["WEBSERVER_NO_PRIVATE_MOUNTS"]
    if shares_its_parents_mounts():
        return "not in a private mount namespace (CTest runs this under in_private_mounts.sh)"
    folder = tempfile.mkdtemp(prefix="webserver-mount-")
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if mounted.returncode != 0:
            return "no tmpfs can be mounted here: " + mounted.stdout.decode(errors="replace").strip()
        subprocess.run(["umount", folder], check=True)
        return None
    except OSError as error:
        return "no tmpfs can be mounted here: {}".format(error)
    finally:
        os.rmdir(folder)


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


class FaultTestCase(unittest.TestCase):
    def make_server(self, launcher=()):
        server = ServerUnderTest(EXECUTABLE, FILES, launcher=launcher)
        self.addCleanup(server.close)
        return server

    def assert_stops_cleanly(self, server):
        self.assertEqual(server.press_enter(), 0)
        self.assertEqual(server.errors(), b"")


class ShortReads(FaultTestCase):
    def test_a_file_that_yields_less_than_its_size_is_sent_as_it_reads(self):
        source = next((path for path in SHORT_FILES
                       if os.path.exists(path) and os.path.getsize(path) > len(read_bytes(path))),
                      None)
        if source is None:
            self.skipTest("no file here yields fewer bytes than its size")
        server = self.make_server()
        os.symlink(source, os.path.join(server.webroot, "short.txt"))
        server.start()
        server.wait_until_listening()
        reply = exchange(b"GET /short.txt HTTP/1.0\r\n\r\n")
        header, blank, body = reply.partition(b"\n\n")
        self.assertEqual(blank, b"\n\n", reply[:200])
        length = re.search(rb"\nContent-Length: (\d+)$", header)
        self.assertIsNotNone(length, header)
        self.assertEqual(int(length.group(1)), len(body))
        self.assertEqual(body, read_bytes(source))
        self.assert_stops_cleanly(server)


class DiskFull(FaultTestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_no_private_mount()
        if reason is not None:
            raise unittest.SkipTest(reason)

    def put_bin_on_a_small_file_system(self, server):
        """Mounts a file system at the server's bin folder with the executable in it and
        room for little more."""
        room = os.path.getsize(EXECUTABLE) + 256 * 1024
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size={}".format(room), "tmpfs",
                        server.bin], check=True)
        self.addCleanup(subprocess.run, ["umount", "--lazy", server.bin], check=False)
        shutil.copy2(EXECUTABLE, server.executable)

    def fill(self, path):
        """Writes to path until the file system is full."""
        chunk = b"f" * 4096
        with open(path, "wb", buffering=0) as file:
            for _ in range(1 << 16):
                try:
                    file.write(chunk)
                except OSError as error:
                    self.assertEqual(error.errno, errno.ENOSPC)
                    return
        self.fail("the file system never filled")

    def test_a_line_the_full_disk_cuts_short_leaves_the_log_as_it_was(self):
        server = self.make_server()
        self.put_bin_on_a_small_file_system(server)
        # The log's last page has room for the first 20 bytes of a line and no more.
        earlier = b"p" * (4096 - 20 - 1) + b"\n"
        with open(server.log_path, "wb") as file:
            file.write(earlier)
        filler = os.path.join(server.bin, "filler")
        self.fill(filler)

        server.start()
        server.wait_until_listening()
        self.assert_stops_cleanly(server)
        server.process.stdin.close()
        self.assertEqual(server.log(), earlier)

        os.remove(filler)
        server.start()
        server.wait_until_listening()
        self.assertEqual(exchange(GET_INDEX), INDEX_REPLY)
        self.assert_stops_cleanly(server)
        log = server.log()
        self.assertTrue(log.startswith(earlier), log[:100])
        lines = log[len(earlier):].splitlines(keepends=True)
        self.assertEqual([line for line in lines if not LOG_LINE.fullmatch(line)], [])
        self.assertTrue(lines[-1].endswith(b"Info - Application terminated.\n"), lines)


if __name__ == "__main__":
    import harness
    harness.main()
