"""End-to-end test of the package: made with cpack, unpacked into a fresh folder, and run
from there, it serves the sample site on port 80.

    test_package.py --cpack CPACK --config CPackConfig.cmake --executable NAME
                    --webroot SAMPLE_SITE [--windows-tools WINDRES OBJDUMP] [LAUNCHER...]

Run inside a private network namespace (run_in_namespace.sh). LAUNCHER is put in front of
the unpacked executable's path (run-under-wine.sh --isolated PREFIX for the Windows build,
nothing for the native one). With --windows-tools, the packaged executable is also checked
for its manifest and for the libraries it needs.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

from harness import LISTENING_LINE, NOT_FOUND, exchange, file_reply, get, wait_for

ARGUMENTS = None
PACKAGE_SECONDS = 300
# The launcher's first use may have to make a Wine prefix.
STARTUP_SECONDS = 600
STOP_SECONDS = 60
CONTENT_TYPES = {
    "html": "text/html", "htm": "text/html", "js": "application/x-javascript",
    "bmp": "image/bmp", "gif": "image/gif", "jpeg": "image/jpeg", "jpg": "image/jpeg",
    "tif": "image/tiff", "tiff": "image/tiff",
}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True)
    parser.add_argument("--executable", required=True)
    parser.add_argument("--webroot", required=True)
    parser.add_argument("--windows-tools", nargs=2, metavar=("WINDRES", "OBJDUMP"))
    parser.add_argument("launcher", nargs=argparse.REMAINDER)
    return parser.parse_args(argv)


def make_package(folder):
    """Runs cpack into folder and returns the path of the one archive that it made."""
    made = subprocess.run([ARGUMENTS.cpack, "--config", ARGUMENTS.config, "-B", folder],
                          capture_output=True, text=True, timeout=PACKAGE_SECONDS)
    if made.returncode != 0:
        raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
    archives = [name for name in os.listdir(folder)
                if name.endswith(".zip") or name.endswith(".tar.gz")]
    if len(archives) != 1:
        raise AssertionError("cpack made {} instead of one archive".format(archives))
    return os.path.join(folder, archives[0])


def unpack(archive, folder):
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as package:
            package.extractall(folder)
    else:
        with tarfile.open(archive) as package:
            # The extraction filter exists from Python 3.11.4 on; the archive is our own.
            if hasattr(tarfile, "tar_filter"):
                package.extractall(folder, filter="tar")
            else:
                package.extractall(folder)


def files_below(folder):
    """Maps the path of every file below folder, relative to it with "/", to its bytes."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = file.read()
    return found


def content_type(path):
    extension = path.rsplit(".", 1)[-1] if "." in path else ""
    return CONTENT_TYPES.get(extension, "application/octet-stream")


class Package(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="webserver-package-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        archive = make_package(os.path.join(self.folder, "made"))
        unpacked = os.path.join(self.folder, "unpacked")
        unpack(archive, unpacked)
        # One folder, named as the archive is.
        top = os.listdir(unpacked)
        self.assertEqual(len(top), 1, top)
        self.assertTrue(os.path.basename(archive).startswith(top[0] + "."), top)
        self.root = os.path.join(unpacked, top[0])

    def test_it_holds_the_executable_and_the_sample_site_and_serves_it_as_unpacked(self):
        self.assertEqual(sorted(os.listdir(self.root)), ["bin", "webroot"])
        self.assertEqual(os.listdir(os.path.join(self.root, "bin")), [ARGUMENTS.executable])
        site = files_below(os.path.join(self.root, "webroot"))
        self.assertEqual(site, files_below(ARGUMENTS.webroot))
        self.assertIn("index.html", site)

        executable = os.path.join(self.root, "bin", ARGUMENTS.executable)
        if ARGUMENTS.windows_tools:
            self.check_windows_executable(executable)
        console_path = os.path.join(self.folder, "console.txt")
        with open(console_path, "wb") as console:
            server = subprocess.Popen(ARGUMENTS.launcher + [executable], stdin=subprocess.PIPE,
                                      stdout=console, stderr=subprocess.STDOUT, cwd=self.folder)
        self.addCleanup(self.end, server)

        def console_text():
            with open(console_path, "rb") as file:
                return file.read()

        wait_for(lambda: LISTENING_LINE in console_text() or server.poll() is not None,
                 STARTUP_SECONDS, "the server to listen")
        self.assertIsNone(server.poll(), console_text())

        self.assertEqual(exchange(get("/")), file_reply("text/html", site["index.html"]))
        for path, content in sorted(site.items()):
            with self.subTest(path=path):
                self.assertEqual(exchange(get("/" + path)), file_reply(content_type(path), content))
        self.assertEqual(exchange(get("/missing.html")), NOT_FOUND)

        server.stdin.write(b"\n")
        server.stdin.flush()
        self.assertEqual(server.wait(timeout=STOP_SECONDS), 0, console_text())
        self.assertTrue(os.path.isfile(os.path.join(self.root, "bin", "log.txt")))

    def check_windows_executable(self, executable):
        import check_windows_executable as check
        windres, objdump = ARGUMENTS.windows_tools
        manifests = [data for kind, name, data in check.read_resources(windres, executable)
                     if (kind, name) == (check.MANIFEST_TYPE, check.PROCESS_MANIFEST_NAME)]
        self.assertEqual(len(manifests), 1)
        self.assertEqual(check.execution_levels(manifests[0]), [("asInvoker", "false")])
        libraries = check.imported_libraries(objdump, executable)
        self.assertEqual(libraries - check.SYSTEM_LIBRARIES, set())

    @staticmethod
    def end(server):
        if server.poll() is None:
            server.kill()
            server.wait()
        server.stdin.close()


if __name__ == "__main__":
    ARGUMENTS = parse_arguments(sys.argv[1:])
    import harness
    harness.main(argv=sys.argv[:1])
