#!/usr/bin/env python3
"""Runs the real program under valgrind's memcheck for several cycles in a
throwaway Tribes folder, then ends it through its failure path (the config
folder removed), so that valgrind reports on a whole run.

    memcheck.py --program PATH
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_horlo import count_rewrites  # noqa: E402

PROGRAM = None


class Memcheck(unittest.TestCase):

    def test_several_cycles_have_no_errors_and_no_definite_leaks(self):
        folder = tempfile.mkdtemp(prefix="horlo-memcheck-")
        self.addCleanup(shutil.rmtree, folder, True)
        config = os.path.join(folder, "config")
        os.mkdir(config)
        log = os.path.join(folder, "valgrind.log")
        process = subprocess.Popen(
            ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
             "--errors-for-leak-kinds=definite", "--track-fds=yes", f"--log-file={log}", PROGRAM],
            cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        # Five rewrites seen, each with a new content. Deadlines are generous:
        # valgrind starts slowly on a loaded machine.
        self.assertEqual(count_rewrites(os.path.join(config, "QVSTimeLog.cs"), 5, 120), 5,
                         "the program did not cycle under valgrind")
        # Moved away in one step, so that no new file can stop its removal.
        os.rename(config, config + ".gone")
        shutil.rmtree(config + ".gone")
        self.assertEqual(process.wait(120), 1)
        with open(log) as f:
            report = f.read()
        print(report, file=sys.stderr)
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors")
        self.assertRegex(report, r"(definitely lost: 0 bytes|All heap blocks were freed)")
        # The file is never left open.
        self.assertRegex(report, r"FILE DESCRIPTORS: \d+ open")
        self.assertNotIn("QVSTimeLog.cs", report)


def main():
    global PROGRAM
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    ours, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(ours.program)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
