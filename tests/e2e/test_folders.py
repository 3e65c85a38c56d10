"""End-to-end tests of the server in folders whose names hold a backslash.

The server's own path form takes "\\" for a separator, so a folder named site\\x would read
as the two folders site and x. Such an installation must not be misread: the server says
at the start that it cannot find its own folders, serves no file, writes no log file, and
stops on Enter as usual.

Run inside a private network namespace (run_in_namespace.sh). The executable comes from
WEBSERVER_EXECUTABLE.
"""

import os
import unittest

from installation import DECOY_INDEX, NOT_FOUND, Installation

EXECUTABLE = os.environ.get("WEBSERVER_EXECUTABLE", "")
ERROR_LINE = (b"Error: unable to find the server's own folders: a name in the path of its "
              b"executable holds a backslash; no file will be served and no log file "
              b"written.\n")

# (the installation's folder, the folder that a misreading server would take for its own)
CASES = [
    # site\x/bin/webserver would read as site/x/bin/webserver.
    (["X", "site\\x"], ["X", "site", "x"]),
    # a\..\../bin/webserver would read as a/../../bin/webserver: outside the installation.
    (["inst", "a\\..\\.."], []),
]


class FoldersWithBackslashes(unittest.TestCase):
    def test_no_file_is_served_and_no_log_written_and_the_operator_is_told(self):
        for home, decoy in CASES:
            with self.subTest(home=home), Installation(EXECUTABLE, home) as server:
                server.add_decoy_installation(*decoy)
                # A misreading server climbs from inst/a to the decoy: let that path exist.
                os.makedirs(os.path.join(server.root, *home[:-1], "a"), exist_ok=True)
                server.start()

                for reply in server.replies():
                    self.assertNotIn(DECOY_INDEX, reply)
                    self.assertEqual(reply, NOT_FOUND)
                self.assertEqual(server.stop(), 0)
                console = server.console()
                self.assertEqual(console.count(b"Error: "), 1, console)
                self.assertIn(ERROR_LINE, console)
                self.assertTrue(console.endswith(b"Info: Application terminated.\n"), console)
                self.assertEqual(server.logs(), [])


if __name__ == "__main__":
    if not EXECUTABLE:
        raise SystemExit(__doc__)
    unittest.main(verbosity=2)
