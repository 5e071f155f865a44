#!/usr/bin/env python3
"""End-to-end tests of "Tribes with Horlo.cmd" under Wine, run as a
double-click runs it, from the files of the unpacked zip, with a stand-in
Tribes.exe that records what it found.

    test_launcher.py --shipped DIR --wine WINE --stand-in EXE --foreign-tool EXE
                     [unittest options]
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_horlo import (MILLENNIUM_LOG, START_TIMEOUT, count_rewrites, parse_time_log,  # noqa: E402
                        wait_until)

SHIPPED = WINE = STAND_IN = FOREIGN_TOOL = None
LAUNCHER = "Tribes with Horlo.cmd"
# The launcher waits about thirty naps of a second for the file; Wine adds
# its own start-up to that, and a loaded machine more.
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


def stop_horlo(folder):
    for pid in horlo_processes(folder):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    wait_until(lambda: not horlo_processes(folder), START_TIMEOUT)


class LauncherCase(unittest.TestCase):
    """Runs the launcher in Tribes folders made from the zip's files."""

    def make_tribes_folder(self, name):
        """A Tribes folder with the zip's files, at `name` below a new
        temporary folder."""
        top = tempfile.mkdtemp(prefix="horlo-launcher-")
        self.addCleanup(shutil.rmtree, top, True)
        self.folder = os.path.join(top, name)
        os.makedirs(self.folder)
        self.addCleanup(stop_horlo, self.folder)
        for name in ("horlo.exe", LAUNCHER):
            shutil.copy(os.path.join(SHIPPED, name), self.folder)
        shutil.copy(STAND_IN, os.path.join(self.folder, "Tribes.exe"))
        self.config = os.path.join(self.folder, "config")
        os.mkdir(self.config)
        self.log = os.path.join(self.config, "QVSTimeLog.cs")

    def launch(self, *args, started_in=None, env=None):
        """Runs the launcher, from another folder (as a shortcut elsewhere
        does) unless `started_in` names one; returns its exit status and
        output."""
        # Into a file: the Horlo it starts inherits the launcher's output
        # and keeps it open.
        with tempfile.TemporaryFile() as output:
            status = subprocess.run([WINE, os.path.join(self.folder, LAUNCHER), *args],
                                    cwd=started_in or tempfile.gettempdir(),
                                    stdin=subprocess.DEVNULL, stdout=output,
                                    stderr=subprocess.STDOUT, env=env,
                                    timeout=LAUNCH_TIMEOUT).returncode
            output.seek(0)
            return status, output.read()

    def stand_in_record(self, timeout=START_TIMEOUT):
        """(command line, arguments, file the stand-in found), or None."""
        record = os.path.join(self.folder, "stand-in.txt")
        if not wait_until(lambda: os.path.exists(record), timeout):
            return None
        with open(record, "rb") as f:
            # The ANSI code page: bytes above 127 are not UTF-8.
            lines = f.read().decode("latin-1").split("\n")[:-1]
        saw = os.path.join(self.folder, "stand-in-saw.cs")
        found = None
        if os.path.exists(saw):
            with open(saw, "rb") as f:
                found = f.read()
        os.remove(record)
        return lines[0], lines[1:], found

    def assert_rewritten(self):
        self.assertEqual(count_rewrites(self.log, 3), 3, "Horlo is not rewriting the file")

    def assert_nothing_started(self, message):
        """Launched, the launcher says `message`, fails, and starts neither
        Horlo nor Tribes."""
        status, output = self.launch("-dedicated")
        self.assertNotEqual(status, 0)
        self.assertIn(message, output)
        self.assertIsNone(self.stand_in_record(timeout=2), "Tribes was started")
        self.assertEqual(horlo_processes(self.folder), [])

    def assert_starts_horlo_then_tribes_with_its_arguments(self, **launch):
        arguments = ["-dedicated", "+exec", "my server.cs"]
        status, output = self.launch(*arguments, **launch)
        self.assertEqual(status, 0, output)
        record = self.stand_in_record()
        self.assertIsNotNone(record, f"Tribes was not started: {output!r}")
        command_line, got, found = record
        self.assertEqual(got, arguments)
        self.assertTrue(command_line.endswith(' -dedicated +exec "my server.cs"'), command_line)
        self.assertIsNotNone(parse_time_log(found or b""), found)
        self.assertEqual(len(horlo_processes(self.folder)), 1)
        self.assert_rewritten()


class Launcher(LauncherCase):

    def setUp(self):
        # A folder name with a space, as "C:\Program Files" or "Tribes 1.30".
        self.make_tribes_folder("Dynamix Tribes")

    def test_starts_horlo_then_tribes_with_its_arguments(self):
        self.assert_starts_horlo_then_tribes_with_its_arguments()

        # A second launch while Horlo runs starts Tribes, but no second Horlo.
        status, output = self.launch("again")
        self.assertEqual(status, 0, output)
        record = self.stand_in_record()
        self.assertIsNotNone(record, "Tribes was not started the second time")
        self.assertEqual(record[1], ["again"])
        # The launcher would start a Horlo before Tribes, and start returns
        # once the new process exists: a second Horlo would be here by now.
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

    def test_an_old_file_holding_cmd_syntax_runs_nothing(self):
        """An old file from a config pack or a shared drive, whose values and
        comments hold what cmd would take for commands, redirections and
        expansions: it is an old file like any other, and nothing in it runs."""
        planted = [
            b'// Tribes formatted Time output." & echo,RAN>ran-comment.txt & rem "',
            b'$QVS::Day = "X"&echo,RAN>ran-day.txt&rem"";',
            b'$QVS::Hour = "1"|echo,RAN>ran-pipe.txt";',
            b'$QVS::Min = "%COMSPEC% /c echo,RAN>ran-percent.txt";',
            b'$QVS::Sec = "!x!^&echo,RAN>ran-caret.txt^&rem ";',
            b'$QVS::Sec = "1"=="2" echo,RAN>ran-if.txt & rem "";',
            b'$QVS::Sec = "\') do echo,RAN>ran-for.txt & rem (\'";',
            b'$QVS::Year = "2000"&&echo,RAN>ran-year.txt;',
        ]
        with open(self.log, "wb") as f:
            f.write(b"\r\n".join(planted) + b"\r\n")
        status, output = self.launch()
        self.assertEqual(status, 0, output)
        record = self.stand_in_record()
        self.assertIsNotNone(record, output)
        found = parse_time_log(record[2] or b"")
        self.assertIsNotNone(found, record[2])
        self.assertEqual(len(horlo_processes(self.folder)), 1)
        for where in (self.folder, self.config, tempfile.gettempdir()):
            self.assertEqual([n for n in os.listdir(where) if n.startswith("ran-")], [], where)

    def test_launchers_started_together_start_one_horlo(self):
        for count, old_file in ((2, False), (3, False), (2, True)):
            with self.subTest(launchers=count, old_file=old_file):
                if old_file:
                    with open(self.log, "wb") as f:
                        f.write(MILLENNIUM_LOG)
                with concurrent.futures.ThreadPoolExecutor(count) as pool:
                    runs = list(pool.map(lambda _: self.launch(), range(count)))
                for status, output in runs:
                    self.assertEqual(status, 0, output)
                self.assertEqual(len(horlo_processes(self.folder)), 1)
                self.assert_rewritten()
                self.assertEqual(os.listdir(self.config), ["QVSTimeLog.cs"], "the lock is left")
                stop_horlo(self.folder)
                os.remove(self.log)

    def test_a_lock_left_by_a_closed_launcher_is_taken_over(self):
        os.mkdir(os.path.join(self.config, "HorloLauncher.lock"))
        self.assert_starts_horlo_then_tribes_with_its_arguments()
        self.assertEqual(os.listdir(self.config), ["QVSTimeLog.cs"])

    def test_no_config_folder(self):
        os.rmdir(self.config)
        self.assert_nothing_started(b"this folder has no config folder")

    def test_no_complete_file_in_time(self):
        os.mkdir(self.log)  # a folder in the file's place: Horlo cannot write it
        status, output = self.launch()
        self.assertNotEqual(status, 0)
        self.assertIn(b"Horlo did not write config\\QVSTimeLog.cs within\r\nthirty seconds", output)
        self.assertIsNone(self.stand_in_record(timeout=2), "Tribes was started")


class Folders(LauncherCase):
    """The launcher in the folders players have, each started as a player
    would start it."""

    def test_folder_names(self):
        for name, from_its_own_folder in (
                (os.path.join("Program Files (x86)", "Dynamix", "Tribes"), False),
                ("Tribes & Co", False),
                ("a^b Tribes", False),
                ("J\u00f6rg's Tribes!", False),  # not ASCII
                # Wine's cmd drops the % from the launcher's own path, so
                # only a start in the folder itself, as a double-click
                # does, can find the game there.
                ("100% Tribes", True)):
            with self.subTest(name):
                self.make_tribes_folder(name)
                self.assert_starts_horlo_then_tribes_with_its_arguments(
                    started_in=self.folder if from_its_own_folder else None)
                stop_horlo(self.folder)

    def test_a_folder_cmd_cannot_name_started_from_elsewhere(self):
        """Wine's cmd names "100% Tribes" without its %, so the launcher
        cannot go there: started elsewhere, it says so and starts nothing."""
        self.make_tribes_folder("100% Tribes")
        self.assert_nothing_started(b"Tribes with Horlo could not find the folder it is in.")

    def test_unix_tools_first_on_path(self):
        """Git for Windows, Cygwin, MSYS2 and GnuWin32 put a find.exe and a
        ping.exe of their own ahead of Windows' on PATH."""
        self.make_tribes_folder("Dynamix Tribes")
        tools = tempfile.mkdtemp(prefix="horlo-unix-tools-")
        self.addCleanup(shutil.rmtree, tools, True)
        for name in ("find.exe", "ping.exe"):
            shutil.copy(FOREIGN_TOOL, os.path.join(tools, name))
        # WINEPATH goes ahead of the Windows PATH; Z: is the Unix root.
        env = dict(os.environ, WINEPATH="Z:" + tools.replace("/", "\\"))
        self.assert_starts_horlo_then_tribes_with_its_arguments(env=env)


def main():
    global SHIPPED, WINE, STAND_IN, FOREIGN_TOOL
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--shipped", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("--foreign-tool", required=True)
    ours, rest = parser.parse_known_args()
    SHIPPED, WINE, STAND_IN, FOREIGN_TOOL = (os.path.abspath(ours.shipped), ours.wine,
                                             os.path.abspath(ours.stand_in),
                                             os.path.abspath(ours.foreign_tool))
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
