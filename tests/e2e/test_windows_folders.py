"""End-to-end tests of the Windows executable under Wine in folders whose names the
system's code page misreads, and at paths as long as the system allows: the system counts
a path in UTF-16 units, and takes the long-path form at any length.

    test_windows_folders.py LAUNCHER...

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE, and the same server without its application manifest, as a system
that ignores the manifest's code-page setting runs it, from
WEBSERVER_SYSTEM_CODE_PAGE_EXECUTABLE. LAUNCHER runs a Windows program here, with the
program's path after it (run-under-wine.sh --isolated PREFIX).

Wine takes the code page from the locale of the environment. Code page 932 (Japanese)
comes from a private ja_JP.UTF-8 locale, made with localedef into a temporary folder and
found through LOCPATH, so that the system's own locales are left alone. The default code
page is 1252, from the C.UTF-8 locale.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import file_reply
from installation import DECOY_INDEX, NOT_FOUND, Installation, own_index_reply, padded_home

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
SYSTEM_CODE_PAGE_EXECUTABLE = os.environ.get("WEBSERVER_SYSTEM_CODE_PAGE_EXECUTABLE", "")
LAUNCHER = []
# Making a Wine prefix takes up to a minute, and this may be the prefix's first use.
PREFIX_SECONDS = 600
LOCALE_SECONDS = 120

DEFAULT_CODE_PAGE = {"LC_ALL": "C.UTF-8"}
JAPANESE = {}
ERROR_BEGINNING = b"Error: unable to find the server's own folders: "
TERMINATED_LINE = b"Info: Application terminated.\r\n"
TOO_LONG = b"the path of its executable is too long for the system's path limit"
# Wine shows the Linux root folder as the drive Z:, so that /tmp/x is Z:\tmp\x.
DRIVE = "Z:"
# A program's own path, as Windows starts one, holds at most 259 characters (UTF-16
# units): MAX_PATH with its terminating zero.
LONGEST_PROGRAM_PATH = 259
# Folders with long names in alphabets of two and three bytes a character in UTF-8, each
# name within the 255 bytes that Linux allows: with the rest of the path, more than 260
# bytes, and fewer than 260 characters.
CYRILLIC = [("длинное имя папки " * 6)[:90]] * 2
CJK = [("長い名前のフォルダ" * 9)[:80]] * 2
# More than 260 characters with the rest of the path.
LONG_CJK = CJK * 3


def server_lines(console):
    """The server's own lines of the console, read by lines whatever their ending: a line
    that Wine itself prints there ends in a bare line feed, the server's in CR LF."""
    return [line for line in console.splitlines() if line.startswith((b"Info: ", b"Error: "))]


def home_of_length(length):
    """A home that puts the executable at exactly length characters, as Windows counts them."""
    return lambda root: padded_home(root, length - len(DRIVE), ["bin", "webserver.exe"])


def setUpModule():
    locales = tempfile.mkdtemp(prefix="webserver-locales-")
    unittest.addModuleCleanup(shutil.rmtree, locales, ignore_errors=True)
    subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8",
                    os.path.join(locales, "ja_JP.UTF-8")],
                   check=True, timeout=LOCALE_SECONDS, stdout=subprocess.DEVNULL)
    JAPANESE.update(LOCPATH=locales, LC_ALL="ja_JP.UTF-8")
    # A first Windows program, so that the prefix exists before the server's start is timed.
    subprocess.run(LAUNCHER + ["cmd.exe", "/c", "exit 0"], check=True, timeout=PREFIX_SECONDS,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


class WindowsFolders(unittest.TestCase):
    def run_server(self, executable, home, decoys, environment, bin_name="bin", files=None):
        """Installs the server with its decoys (arguments to Installation.add_decoy) and the
        files of its web root beside its index page (paths below it, with their bytes),
        starts it, asks for its index page and those files, and stops it; returns the
        replies, the console, the log files written and the one that the server should
        write."""
        files = files or {}
        with Installation(executable, home, bin_name, LAUNCHER, environment) as server:
            for decoy in decoys:
                server.add_decoy(*decoy)
            for path, content in files.items():
                server.write(os.path.join(server.home, "webroot", path), content)
            server.start()
            replies = server.replies(["/", "/index.html"] + ["/" + path for path in files])
            self.assertEqual(server.stop(), 0)
            console = server.console()
            self.assertIn(TERMINATED_LINE, console)
            self.assertEqual(server_lines(console)[-1], TERMINATED_LINE.rstrip(), console)
            return replies, console, server.logs(), server.own_log()

    def assert_serves_its_own(self, *arguments, **keywords):
        replies, console, logs, own_log = self.run_server(*arguments, **keywords)
        files = keywords.get("files") or {}
        self.assertEqual(replies, [own_index_reply()] * 2 +
                         [file_reply("text/html", content) for content in files.values()])
        self.assertNotIn(b"Error: ", console)
        self.assertEqual(logs, [own_log])

    def assert_refuses(self, reason, *arguments, **keywords):
        replies, console, logs, _ = self.run_server(*arguments, **keywords)
        for reply in replies:
            self.assertNotIn(DECOY_INDEX, reply)
            self.assertEqual(reply, NOT_FOUND)
        errors = [line for line in server_lines(console) if line.startswith(b"Error: ")]
        self.assertEqual(len(errors), 1, console)
        self.assertTrue(errors[0].startswith(ERROR_BEGINNING), errors)
        self.assertIn(reason, errors[0])
        self.assertIn(b"Info: serving no files on port 80: the web root is not known\r\n", console)
        self.assertEqual(logs, [])

    # In code page 932 the second byte of ソ is the byte of "\": a cut at the last such
    # byte of app\ソフト\webserver.exe would keep app\ソ, and the web root would be
    # app\ソwebroot. The server keeps its paths in UTF-8, whatever the code page.
    def test_a_double_byte_name_is_cut_between_its_characters(self):
        decoys = [(["app", "ソwebroot"],)]
        for executable in (EXECUTABLE, SYSTEM_CODE_PAGE_EXECUTABLE):
            with self.subTest(executable=executable):
                self.assert_serves_its_own(executable, ["app"], decoys, JAPANESE,
                                           bin_name="ソフト")

    # In code page 1252 the code-page call reads ｗｅｂ as its look-alike web; the wide call
    # reads it as it is, whatever the code page.
    def test_a_name_outside_the_code_page_never_leads_to_its_look_alike(self):
        decoys = [(["web", "webroot"], ["web", "bin"])]
        for executable in (EXECUTABLE, SYSTEM_CODE_PAGE_EXECUTABLE):
            with self.subTest(executable=executable):
                self.assert_serves_its_own(executable, ["ｗｅｂ"], decoys, DEFAULT_CODE_PAGE)

    # The system counts a path in UTF-16 units: names that take two or three bytes a
    # character in UTF-8 pass 260 bytes well before 260 characters.
    def test_long_names_in_other_alphabets_within_the_limit_serve_their_own(self):
        for home in (CYRILLIC, CJK):
            for executable in (EXECUTABLE, SYSTEM_CODE_PAGE_EXECUTABLE):
                with self.subTest(home=home, executable=executable):
                    self.assertGreater(len("/".join(home).encode("utf-8")), 260)
                    self.assert_serves_its_own(executable, home, [], DEFAULT_CODE_PAGE)

    # Beside an executable at the longest path, its index page's path passes 260 characters.
    def test_an_executable_at_the_longest_path_serves_its_own(self):
        self.assert_serves_its_own(EXECUTABLE, home_of_length(LONGEST_PROGRAM_PATH), [],
                                   DEFAULT_CODE_PAGE)

    def test_a_file_whose_path_passes_300_characters_is_served(self):
        deep = "/".join(["f" * 100] * 3) + "/page.html"
        files = {deep: b"<p>a page deep inside the web root</p>\n"}
        self.assert_serves_its_own(EXECUTABLE, ["inst"], [], DEFAULT_CODE_PAGE, files=files)

    def test_a_path_over_the_limit_serves_nothing_and_says_so(self):
        homes = {
            "one character over": home_of_length(LONGEST_PROGRAM_PATH + 1),
            "many folders": ["folder-{:02}-with-a-long-name".format(index) for index in range(12)],
            "CJK": LONG_CJK,
        }
        for label, home in homes.items():
            with self.subTest(home=label):
                # The decoy stands where a web root taken against the current folder would be.
                self.assert_refuses(TOO_LONG, EXECUTABLE, home, [(["webroot"],)],
                                    DEFAULT_CODE_PAGE)


if __name__ == "__main__":
    LAUNCHER = sys.argv[1:]
    if not EXECUTABLE or not SYSTEM_CODE_PAGE_EXECUTABLE or not LAUNCHER:
        sys.exit(__doc__)
    import harness
    harness.main(argv=sys.argv[:1])
