#!/usr/bin/env python3
"""tribes-with-horlo, the Linux launcher, as it ships in the tarball beside
horlo and horlo-check, run in throwaway Tribes folders with a stand-in game
(stand_in_server) under each shell that game images have.

    test_linux_launcher.py --shipped FOLDER --stand-in PROGRAM
                           [unittest options, such as a class name]

FOLDER holds tribes-with-horlo, horlo and horlo-check. The stand-in records
in stand-in-server.txt whether the file was whole when it started, its
arguments and its input lines (in hex), and the signal that ended it.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_horlo import (ERROR_LINE, SETUP_NOTICE, count_rewrites, read_file,  # noqa: E402
                        wait_until)

LAUNCHER = HORLO = STAND_IN = None
TIMEOUT = 60.0
STOP_LIMIT = 5.0  # "within a couple of seconds", with room for a loaded machine
RECORD = "stand-in-server.txt"
# Arguments that a shell would expand, split or run, were they not passed on
# exactly as given.
AWKWARD = ["-dedicated", "+exec", "my server.cs", "$HOME", "a;b", "`id`", "$(id)", "it's",
           '"quoted"', "", "*", "two  spaces", "back\\slash", "new\nline"]


def shells():
    """The shells to run the launcher under: Debian's sh (dash), busybox's,
    and bash, where each is installed."""
    found = []
    for name, command in (("dash", ["dash"]), ("busybox sh", ["busybox", "sh"]),
                          ("bash", ["bash", "--posix"])):
        if shutil.which(command[0]):
            found.append((name, command))
    return found


def horlos_in(folder):
    """The pids of the shipped horlo running in `folder`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == HORLO and \
                    os.readlink(f"/proc/{entry}/cwd") == folder:
                pids.append(int(entry))
        except OSError:
            pass
    return pids


class Launched:
    """The launcher started in `folder` under `shell`, its output collected
    in a file, its input a pipe."""

    def __init__(self, test, shell, folder, *args, runner=()):
        handle, self.out_path = tempfile.mkstemp(prefix="horlo-launcher-", suffix=".out")
        self.out = os.fdopen(handle, "wb")
        self.process = subprocess.Popen([*runner, *shell, LAUNCHER, *args], cwd=folder,
                                        stdin=subprocess.PIPE, stdout=self.out,
                                        stderr=subprocess.STDOUT)
        test.addCleanup(self.close)

    def output(self):
        return read_file(self.out_path) or b""

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.out.close()
        os.remove(self.out_path)


class Launcher(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="horlo-launcher-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.mkdir(os.path.join(self.folder, "config"))
        # The stand-in runs from PATH, as wine would.
        self.bin = tempfile.mkdtemp(prefix="horlo-launcher-bin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        shutil.copy(STAND_IN, os.path.join(self.bin, "stand-in-server"))

    def launch(self, shell, *args, runner=()):
        os.environ["PATH"] = self.bin + os.pathsep + ORIGINAL_PATH
        return Launched(self, shell, self.folder, "stand-in-server", *args, runner=runner)

    def record(self):
        """The stand-in's record: [(what, bytes)], bytes decoded from hex."""
        lines = (read_file(os.path.join(self.folder, RECORD)) or b"").splitlines()
        parsed = []
        for line in lines:
            what, _, value = line.partition(b" ")
            parsed.append((what.decode(), bytes.fromhex(value.decode())
                           if what in (b"arg", b"input") else value))
        return parsed

    def wait_for_the_game(self, launched):
        """Until the stand-in has started and catches the stop signals."""
        self.assertTrue(wait_until(lambda: ("ready", b"") in self.record(), TIMEOUT),
                        launched.output())

    def fresh(self):
        """Fresh folders for the next shell."""
        shutil.rmtree(self.folder)
        os.mkdir(self.folder)
        os.mkdir(os.path.join(self.folder, "config"))

    def test_the_game_starts_once_the_file_is_whole_with_its_arguments_and_input_unchanged(self):
        for name, shell in shells():
            with self.subTest(shell=name):
                self.fresh()
                launched = self.launch(shell, *AWKWARD)
                self.wait_for_the_game(launched)
                launched.process.stdin.write(b"say hello; `rm -rf /` $HOME\n")
                launched.process.stdin.flush()
                self.assertTrue(wait_until(lambda: ("input", b"say hello; `rm -rf /` $HOME")
                                           in self.record(), TIMEOUT), self.record())
                self.assertEqual(self.record()[0], ("whole", b"yes"))
                self.assertEqual([value for what, value in self.record() if what == "arg"],
                                 [arg.encode() for arg in AWKWARD])
                # The game's own end: Horlo is stopped, and the game's status is the
                # launcher's.
                launched.process.stdin.write(b"exit 7\n")
                launched.process.stdin.flush()
                self.assertEqual(launched.process.wait(TIMEOUT), 7, launched.output())
                self.assertTrue(wait_until(lambda: not horlos_in(self.folder), TIMEOUT),
                                "Horlo outlived the game")
                self.assertIn(b"Horlo started at: ", launched.output())

    def test_a_stop_ends_the_game_and_horlo_within_seconds(self):
        # SIGINT reaches the game as SIGTERM: a shell's background command
        # cannot catch SIGINT.
        stops = [(signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGTERM),
                 (signal.SIGHUP, signal.SIGHUP)]
        for name, shell in shells():
            for stop, reaches in stops:
                with self.subTest(shell=name, stop=stop.name):
                    self.fresh()
                    launched = self.launch(shell, "-dedicated")
                    self.wait_for_the_game(launched)
                    sent = time.monotonic()
                    launched.process.send_signal(stop)
                    self.assertEqual(launched.process.wait(TIMEOUT), 128 + reaches)
                    took = time.monotonic() - sent
                    print(f"{name}, {stop.name}: ended {took:.2f} s after the stop", file=sys.stderr)
                    self.assertLess(took, STOP_LIMIT)
                    self.assertIn(("signal", str(int(reaches)).encode()), self.record())
                    self.assertTrue(wait_until(lambda: not horlos_in(self.folder), TIMEOUT),
                                    "Horlo outlived the stop")

    def test_a_horlo_that_ends_while_the_game_runs_is_started_again(self):
        name, shell = shells()[0]
        launched = self.launch(shell)
        self.wait_for_the_game(launched)
        first = horlos_in(self.folder)
        self.assertEqual(len(first), 1)
        os.kill(first[0], signal.SIGKILL)
        self.assertTrue(wait_until(lambda: horlos_in(self.folder) not in ([], first), TIMEOUT),
                        launched.output())
        self.assertEqual(count_rewrites(os.path.join(self.folder, "config", "QVSTimeLog.cs"), 2), 2)
        self.assertIn(b"tribes-with-horlo: Horlo ended with status 137 while the game runs: "
                      b"starting it again (1 of 3)", launched.output())
        self.assertIsNone(launched.process.poll(), "the launcher ended")
        launched.process.send_signal(signal.SIGTERM)
        self.assertEqual(launched.process.wait(TIMEOUT), 128 + signal.SIGTERM)

    def test_a_folder_without_config_never_starts_the_game(self):
        for name, shell in shells():
            with self.subTest(shell=name):
                self.fresh()
                os.rmdir(os.path.join(self.folder, "config"))
                launched = self.launch(shell, "-dedicated")
                self.assertEqual(launched.process.wait(TIMEOUT), 1)
                out = launched.output()
                self.assertIn(ERROR_LINE, out)
                self.assertIn(SETUP_NOTICE[0], out)
                self.assertIn(b"tribes-with-horlo: Horlo ended with status 1 before "
                              b"config/QVSTimeLog.cs was whole, so the game was not started", out)
                self.assertFalse(os.path.exists(os.path.join(self.folder, RECORD)))

    def test_as_a_containers_first_process(self):
        """In a PID namespace of its own, as a container's entry point: a
        stop reaches the game and Horlo, and the game's status is its own."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a PID namespace of its own takes root and unshare")
        name, shell = shells()[0]
        launched = self.launch(shell, "-dedicated", runner=[
            "unshare", "--pid", "--fork", "--mount-proc", "--kill-child"])
        self.wait_for_the_game(launched)
        with open(f"/proc/{launched.process.pid}/task/{launched.process.pid}/children") as f:
            first = int(f.read().split()[0])  # the launcher, the namespace's init
        os.kill(first, signal.SIGTERM)
        self.assertEqual(launched.process.wait(TIMEOUT), 128 + signal.SIGTERM)
        self.assertIn(("signal", str(int(signal.SIGTERM)).encode()), self.record())

    def test_no_command_is_refused(self):
        name, shell = shells()[0]
        done = subprocess.run([*shell, LAUNCHER], cwd=self.folder, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 2)
        self.assertRegex(done.stderr, rb"^usage: tribes-with-horlo COMMAND")
        self.assertEqual(os.listdir(os.path.join(self.folder, "config")), [])


ORIGINAL_PATH = os.environ.get("PATH", "")


def main():
    global LAUNCHER, HORLO, STAND_IN
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--shipped", required=True)
    parser.add_argument("--stand-in", required=True)
    ours, rest = parser.parse_known_args()
    shipped = os.path.abspath(ours.shipped)
    LAUNCHER = os.path.join(shipped, "tribes-with-horlo")
    HORLO = os.path.join(shipped, "horlo")
    STAND_IN = os.path.abspath(ours.stand_in)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
