#!/usr/bin/env python3
"""tribes-with-horlo, the Linux launcher, as it ships in the tarball beside
horlo and horlo-check, run in throwaway Tribes folders with a stand-in game
(stand_in_server) under each shell that game images have.

    test_linux_launcher.py --shipped FOLDER --stand-in PROGRAM [--engine podman|docker]
                           [unittest options, such as a class name]

FOLDER holds tribes-with-horlo, horlo and horlo-check. The stand-in records
in stand-in-server.txt whether the file was whole when it started, its
arguments and its input lines (in hex), and the signal that ended it. With
--engine, the launcher also runs as the first process of a container
(InContainer), in an image of busybox's shell, the three programs and the
stand-in, made by the test, as a single-container image of a Tribes server
would be.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_container  # noqa: E402
from test_horlo import (ERROR_LINE, SETUP_NOTICE, count_rewrites, read_file,  # noqa: E402
                        wait_until)

LAUNCHER = HORLO = STAND_IN = ENGINE = None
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


class InContainer(unittest.TestCase):
    """The launcher as the entry point of a single-container image: busybox's
    shell, the shipped programs and the stand-in, the Tribes folder at
    /tribes. Stops come from the engine, and the input from `run -i`."""

    IMAGE = "horlo-launcher-test:latest"
    COMMAND = ["/usr/bin/tribes-with-horlo", "stand-in-server", "-dedicated", "+exec",
               "my server.cs"]

    @classmethod
    def setUpClass(cls):
        if not ENGINE:
            raise unittest.SkipTest("no --engine given")
        if not os.path.exists("/bin/busybox"):
            raise unittest.SkipTest("no busybox (Debian: busybox-static)")
        if os.geteuid() != 0:
            raise unittest.SkipTest("the engine's own storage and daemon take root here")
        work = tempfile.mkdtemp(prefix=f"horlo-launcher-{ENGINE}-")
        cls.addClassCleanup(shutil.rmtree, work, True)
        cls.engine = test_container.ENGINES[ENGINE](work)
        cls.addClassCleanup(cls.engine.close)
        root = os.path.join(work, "rootfs.tar")
        shipped = os.path.dirname(LAUNCHER)
        with tarfile.open(root, "w") as archive:
            archive.add("/bin/busybox", "bin/busybox")
            for applet in ("sh", "dirname", "sleep"):
                link = tarfile.TarInfo(f"bin/{applet}")
                link.type, link.linkname = tarfile.SYMTYPE, "busybox"
                archive.addfile(link)
            for program in ("horlo", "horlo-check", "tribes-with-horlo"):
                archive.add(os.path.join(shipped, program), f"usr/bin/{program}")
            archive.add(STAND_IN, "usr/bin/stand-in-server")
            tribes = tarfile.TarInfo("tribes")
            tribes.type, tribes.mode = tarfile.DIRTYPE, 0o755
            archive.addfile(tribes)
        entry = "[" + ", ".join(f'"{word}"' for word in cls.COMMAND) + "]"
        cls.engine("import", "--change", f"ENTRYPOINT {entry}", "--change", "WORKDIR /tribes",
                   "--change", "ENV PATH=/usr/bin:/bin", root, cls.IMAGE)

    def folder(self, with_config=True):
        folder = tempfile.mkdtemp(prefix="horlo-launcher-tribes-")
        self.addCleanup(shutil.rmtree, folder, True)
        if with_config:
            os.mkdir(os.path.join(folder, "config"))
        return folder

    def run_options(self, folder, name):
        self.addCleanup(self.engine, "rm", "-f", name, check=False)
        return ["--name", name, "--network=none", "-v", f"{folder}:/tribes", self.IMAGE]

    def record(self, folder):
        return (read_file(os.path.join(folder, RECORD)) or b"").splitlines()

    def test_a_stop_ends_the_game_and_horlo_with_the_games_status(self):
        folder = self.folder()
        name = f"horlo-launcher-{os.getpid()}-{time.monotonic_ns()}"
        self.engine("run", "-d", *self.run_options(folder, name))
        self.assertTrue(wait_until(lambda: b"ready" in self.record(folder), TIMEOUT),
                        self.engine("logs", name, check=False))
        self.assertEqual(self.record(folder)[0], b"whole yes")
        self.assertEqual(self.record(folder)[1:4], [b"arg " + word.encode().hex().encode()
                                                    for word in self.COMMAND[2:]])
        started = time.monotonic()
        self.engine("stop", "--time", "10", name)
        took = time.monotonic() - started
        print(f"{ENGINE} stop took {took:.2f} s", file=sys.stderr)
        self.assertLess(took, STOP_LIMIT)
        status = self.engine("inspect", "--format", "{{.State.ExitCode}}", name).stdout.strip()
        self.assertEqual(status, str(128 + signal.SIGTERM))
        self.assertIn(b"signal %d" % signal.SIGTERM, self.record(folder))

    def test_the_games_input_arrives_and_its_own_end_ends_the_container(self):
        folder = self.folder()
        name = f"horlo-launcher-{os.getpid()}-{time.monotonic_ns()}"
        process = subprocess.Popen([*self.engine.command, "run", "-i",
                                    *self.run_options(folder, name)],
                                   env=self.engine.env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (process.poll() is None and process.kill(), process.wait(),
                                 process.stdout.close()))
        self.assertTrue(wait_until(lambda: b"ready" in self.record(folder), TIMEOUT))
        process.stdin.write(b"say it's $HOME; `id`\nexit 5\n")
        process.stdin.close()
        self.assertEqual(process.wait(TIMEOUT), 5)
        self.assertIn(b"input " + b"say it's $HOME; `id`".hex().encode(), self.record(folder))
        self.assertIn(b"Horlo started at: ", process.stdout.read())

    def test_a_folder_without_config_never_starts_the_game(self):
        folder = self.folder(with_config=False)
        name = f"horlo-launcher-{os.getpid()}-{time.monotonic_ns()}"
        self.engine("run", "-d", *self.run_options(folder, name))
        self.assertEqual(self.engine("wait", name, timeout=TIMEOUT).stdout.strip(), "1")
        logs = self.engine("logs", name)
        self.assertIn(ERROR_LINE.decode(), logs.stdout + logs.stderr)
        self.assertIn("so the game was not started", logs.stdout + logs.stderr)
        self.assertEqual(os.listdir(folder), [])


ORIGINAL_PATH = os.environ.get("PATH", "")


def main():
    global LAUNCHER, HORLO, STAND_IN, ENGINE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--shipped", required=True)
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("--engine")
    ours, rest = parser.parse_known_args()
    ENGINE = ours.engine
    test_container.without_hybrid_cgroups(ENGINE)
    shipped = os.path.abspath(ours.shipped)
    LAUNCHER = os.path.join(shipped, "tribes-with-horlo")
    HORLO = os.path.join(shipped, "horlo")
    STAND_IN = os.path.abspath(ours.stand_in)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
