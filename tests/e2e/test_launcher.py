#!/usr/bin/env python3
"""End-to-end tests of "Tribes with Horlo.cmd" under Wine, run as a
double-click runs it, from the files of the unpacked zip, with a stand-in
Tribes.exe that records what it found.

    test_launcher.py --shipped DIR --wine WINE --stand-in EXE [unittest options]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_horlo import MILLENNIUM_LOG, START_TIMEOUT, parse_time_log, wait_until  # noqa: E402

SHIPPED = WINE = STAND_IN = None
LAUNCHER = "Tribes with Horlo.cmd"
# The launcher waits about ten naps of a second for the file; Wine adds its
# own start-up to that, and a loaded machine more.
LAUNCH_TIMEOUT = 120


def horlo_processes(folder):
    """The Linux PIDs of the horlo.exe that Wine runs from `folder`."""
    marker = folder.replace("/", "\\").lower() + "\\horlo.exe"
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").lower()
        except OSError:
            continue
        if marker in cmdline:
            found.append(int(pid))
    return found


class Launcher(unittest.TestCase):

    def setUp(self):
        # A folder name with a space, as "C:\Program Files" or "Tribes 1.30".
        self.folder = os.path.join(tempfile.mkdtemp(prefix="horlo-launcher-"), "Dynamix Tribes")
        os.mkdir(self.folder)
        self.addCleanup(shutil.rmtree, os.path.dirname(self.folder), True)
        self.addCleanup(self.stop_horlo)
        for name in ("horlo.exe", LAUNCHER):
            shutil.copy(os.path.join(SHIPPED, name), self.folder)
        shutil.copy(STAND_IN, os.path.join(self.folder, "Tribes.exe"))
        self.config = os.path.join(self.folder, "config")
        os.mkdir(self.config)
        self.log = os.path.join(self.config, "QVSTimeLog.cs")

    def stop_horlo(self):
        for pid in horlo_processes(self.folder):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        wait_until(lambda: not horlo_processes(self.folder), 10)

    def launch(self, *args):
        """Runs the launcher from another folder, as Explorer would; returns
        its exit status and output."""
        # Into a file: the Horlo it starts inherits the launcher's output
        # and keeps it open.
        with tempfile.TemporaryFile() as output:
            status = subprocess.run([WINE, os.path.join(self.folder, LAUNCHER), *args],
                                    cwd=tempfile.gettempdir(), stdin=subprocess.DEVNULL,
                                    stdout=output, stderr=subprocess.STDOUT,
                                    timeout=LAUNCH_TIMEOUT).returncode
            output.seek(0)
            return status, output.read()

    def stand_in_record(self, timeout=START_TIMEOUT):
        """(command line, arguments, file the stand-in found), or None."""
        record = os.path.join(self.folder, "stand-in.txt")
        if not wait_until(lambda: os.path.exists(record), timeout):
            return None
        with open(record, "rb") as f:
            lines = f.read().decode().split("\n")[:-1]
        saw = os.path.join(self.folder, "stand-in-saw.cs")
        found = open(saw, "rb").read() if os.path.exists(saw) else None
        os.remove(record)
        return lines[0], lines[1:], found

    def assert_rewritten(self):
        contents = set()
        deadline = time.monotonic() + START_TIMEOUT
        while len(contents) < 3 and time.monotonic() < deadline:
            with open(self.log, "rb") as f:
                data = f.read()
            if parse_time_log(data):
                contents.add(data)
            time.sleep(0.05)
        self.assertGreaterEqual(len(contents), 3, "Horlo is not rewriting the file")

    def test_starts_horlo_then_tribes_with_its_arguments(self):
        arguments = ["-dedicated", "+exec", "my server.cs"]
        status, output = self.launch(*arguments)
        self.assertEqual(status, 0, output)
        record = self.stand_in_record()
        self.assertIsNotNone(record, "Tribes was not started")
        command_line, got, found = record
        self.assertEqual(got, arguments)
        self.assertTrue(command_line.endswith(' -dedicated +exec "my server.cs"'), command_line)
        self.assertIsNotNone(parse_time_log(found or b""), found)
        self.assertEqual(len(horlo_processes(self.folder)), 1)
        self.assert_rewritten()

        # A second launch while Horlo runs starts Tribes, but no second Horlo.
        status, output = self.launch("again")
        self.assertEqual(status, 0, output)
        record = self.stand_in_record()
        self.assertIsNotNone(record, "Tribes was not started the second time")
        self.assertEqual(record[1], ["again"])
        time.sleep(1)
        self.assertEqual(len(horlo_processes(self.folder)), 1)

    def test_an_old_file_is_not_taken_for_a_running_horlo(self):
        with open(self.log, "wb") as f:
            f.write(MILLENNIUM_LOG)
        status, output = self.launch()
        self.assertEqual(status, 0, output)
        record = self.stand_in_record()
        self.assertIsNotNone(record)
        found = parse_time_log(record[2] or b"")
        self.assertIsNotNone(found)
        self.assertNotEqual(found["Y"], b"2000", "Tribes started with the old file")
        self.assertEqual(len(horlo_processes(self.folder)), 1)

    def test_no_config_folder(self):
        os.rmdir(self.config)
        status, output = self.launch("-dedicated")
        self.assertNotEqual(status, 0)
        self.assertIn(b"this folder has no config folder", output)
        self.assertIsNone(self.stand_in_record(timeout=2), "Tribes was started")
        self.assertEqual(horlo_processes(self.folder), [])

    def test_no_complete_file_in_time(self):
        os.mkdir(self.log)  # a folder in the file's place: Horlo cannot write it
        status, output = self.launch()
        self.assertNotEqual(status, 0)
        self.assertIn(b"Horlo did not write config\\QVSTimeLog.cs within ten", output)
        self.assertIsNone(self.stand_in_record(timeout=2), "Tribes was started")


def main():
    global SHIPPED, WINE, STAND_IN
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--shipped", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--stand-in", required=True)
    ours, rest = parser.parse_known_args()
    SHIPPED, WINE, STAND_IN = (os.path.abspath(ours.shipped), ours.wine,
                               os.path.abspath(ours.stand_in))
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
