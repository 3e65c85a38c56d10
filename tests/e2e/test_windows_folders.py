"""End-to-end tests of the Windows executable under Wine in folders whose names the
system's code page misreads.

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

from installation import DECOY_INDEX, NOT_FOUND, Installation, own_index_reply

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
NOT_IN_CODE_PAGE = b"holds characters that the system's code page cannot show"
TOO_LONG = b"longer than the system's path limit"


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
    def run_server(self, executable, home, decoys, environment, bin_name="bin"):
        """Installs the server with its decoys (arguments to Installation.add_decoy), starts
        it, asks for its index page and stops it; returns the replies, the console, the log
        files written and the one that the server should write."""
        with Installation(executable, home, bin_name, LAUNCHER, environment) as server:
            for decoy in decoys:
                server.add_decoy(*decoy)
            server.start()
            replies = server.replies()
            self.assertEqual(server.stop(), 0)
            console = server.console()
            self.assertTrue(console.endswith(TERMINATED_LINE), console)
            return replies, console, server.logs(), server.own_log()

    def assert_serves_its_own(self, *arguments, **keywords):
        replies, console, logs, own_log = self.run_server(*arguments, **keywords)
        self.assertEqual(replies, [own_index_reply()] * 2)
        self.assertNotIn(b"Error: ", console)
        self.assertEqual(logs, [own_log])

    def assert_refuses(self, reason, *arguments, **keywords):
        replies, console, logs, _ = self.run_server(*arguments, **keywords)
        for reply in replies:
            self.assertNotIn(DECOY_INDEX, reply)
            self.assertEqual(reply, NOT_FOUND)
        errors = [line for line in console.split(b"\r\n") if line.startswith(b"Error: ")]
        self.assertEqual(len(errors), 1, console)
        self.assertTrue(errors[0].startswith(ERROR_BEGINNING), errors)
        self.assertIn(reason, errors[0])
        self.assertEqual(logs, [])

    # In code page 932 the second byte of ソ is the byte of "\": a cut at the last such
    # byte of app\ソフト\webserver.exe keeps app\ソ, and the web root is app\ソwebroot.
    def test_a_double_byte_name_is_cut_between_its_characters(self):
        decoys = [(["app", "ソwebroot"],)]
        for executable in (EXECUTABLE, SYSTEM_CODE_PAGE_EXECUTABLE):
            with self.subTest(executable=executable):
                self.assert_serves_its_own(executable, ["app"], decoys, JAPANESE,
                                           bin_name="ソフト")

    # In code page 1252 the code-page call reads ｗｅｂ as its look-alike web.
    def test_a_name_outside_the_code_page_never_leads_to_its_look_alike(self):
        decoys = [(["web", "webroot"], ["web", "bin"])]
        self.assert_serves_its_own(EXECUTABLE, ["ｗｅｂ"], decoys, DEFAULT_CODE_PAGE)
        self.assert_refuses(NOT_IN_CODE_PAGE, SYSTEM_CODE_PAGE_EXECUTABLE, ["ｗｅｂ"], decoys,
                            DEFAULT_CODE_PAGE)

    def test_a_path_over_the_limit_serves_nothing_and_says_so(self):
        # The decoy stands where a web root taken against the current folder would be.
        home = ["folder-{:02}-with-a-long-name".format(index) for index in range(12)]
        self.assert_refuses(TOO_LONG, EXECUTABLE, home, [(["webroot"],)], DEFAULT_CODE_PAGE)

if __name__ == "__main__":
    LAUNCHER = sys.argv[1:]
    if not EXECUTABLE or not SYSTEM_CODE_PAGE_EXECUTABLE or not LAUNCHER:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
