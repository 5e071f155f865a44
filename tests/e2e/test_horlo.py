#!/usr/bin/env python3
"""End-to-end tests of the real Horlo program in throwaway Tribes folders.

    test_horlo.py --program PATH [--wine WINE --holder PATH | --emulator COMMAND]
                  [unittest options]

With --wine the program is a Windows exe and runs under that Wine; the
environment then carries the Wine prefix. With --emulator (such as
"qemu-aarch64-static -L /usr/aarch64-linux-gnu") a program for another
processor runs under that command. The same cases run either way, and
the Windows-only ones (WindowsSharing) need --holder, the file_holder exe.
"""

import argparse
import calendar
import ctypes
import fcntl
import os
import pty
import random
import re
import resource
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

PROGRAM = None
WINE = None
EMULATOR = []  # the command that runs a program for another processor
HOLDER = None  # the Windows helper that holds the file open
LEASE_HOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lease_holder.py")

BANNER = [b"< Quorvanstead :: Tribes time-output >",
          b"<      www.quorvanstead.example      >"]
SETUP_NOTICE = [
    b"* Application must be run from the \\Tribes\\ directory.",
    b"* \\Tribes\\config\\QVSTimeLog.cs will be created automatically by this executable.",
    b"* \\Tribes\\config\\QVSTimeLog.cs MUST exist before Tribes is started,",
    b"  or the file cannot be executed by Tribes.",
    b"* Be sure to specify the correct time zone in the \\Tribes\\config\\QVSTimeConfig.cs file!!",
]
ERROR_LINE = b" ERROR: Unable to open QVSTimeLog.cs!"
WARNING_LINE = b" WARNING: Unable to write QVSTimeLog.cs!"
REPORT = re.compile(rb"Horlo started at: (\d\d):(\d\d):(\d\d) local time on (\d\d)-(\d\d)-(\d{4,})")
# The pause's prompt: ours on POSIX; cmd.exe's own under Windows, where
# Wine's cmd.exe writes it without the spaces.
PROMPT = re.compile(rb"Press any key to continue( \. \. \. |\.\.\.)")
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")  # Wine's console draws with them

TIME_LOG = re.compile(
    rb'// Tribes formatted Time output\.\r\n'
    rb'\r\n'
    rb'// Time/Date format used for IP logging\.\r\n'
    rb'\$QVS::Time = "(?P<time>(?P<h>\d\d):(?P<m>\d\d))";\r\n'
    rb'\$QVS::Date = "(?P<date>(?P<Y>\d{4,})-(?P<M>\d\d)-(?P<D>\d\d))";\r\n'
    rb'\r\n'
    rb'// Individual Time/Date components for ease of use\.\r\n'
    rb'\$QVS::Hour = "(?P=h)";\r\n'
    rb'\$QVS::Min = "(?P=m)";\r\n'
    rb'\$QVS::Sec = "(?P<s>\d\d)";\r\n'
    rb'\$QVS::AMPM = "(?P<ampm>AM|PM)";\r\n'
    rb'\$QVS::Day = "(?P=D)";\r\n'
    rb'\$QVS::Month = "(?P=M)";\r\n'
    rb'\$QVS::Year = "(?P=Y)";\r\n\Z')

# The fourteen lines with a valid value in each, of this cycle or the last:
# what a reader finds while a rewrite writes the new lines over the old.
# (At the turn of a minute the new $QVS::Time may stand beside the old
# $QVS::Min, so the lines need not agree with each other.)
WHOLE_LOG = re.compile(
    rb'// Tribes formatted Time output\.\r\n'
    rb'\r\n'
    rb'// Time/Date format used for IP logging\.\r\n'
    rb'\$QVS::Time = "\d\d:\d\d";\r\n'
    rb'\$QVS::Date = "\d{4}-\d\d-\d\d";\r\n'
    rb'\r\n'
    rb'// Individual Time/Date components for ease of use\.\r\n'
    rb'\$QVS::Hour = "\d\d";\r\n'
    rb'\$QVS::Min = "\d\d";\r\n'
    rb'\$QVS::Sec = "\d\d";\r\n'
    rb'\$QVS::AMPM = "[AP]M";\r\n'
    rb'\$QVS::Day = "\d\d";\r\n'
    rb'\$QVS::Month = "\d\d";\r\n'
    rb'\$QVS::Year = "\d{4}";\r\n\Z')
WHOLE_SIZE = 324

# Deadlines for what the program must do by itself, generous for Wine's
# start on a small machine that runs many tests at once: a case waits for
# what it asserts and is only ever cut short by these.
START_TIMEOUT = 60.0
BUSY_LIMIT = 10.0  # how long Horlo rides out a file that another program holds
READER_SECONDS = 30


# The system's words for two errors, as Windows and as Wine word them.
WINDOWS_PATH_NOT_FOUND = rb"(?:The system cannot find the path specified|Path not found)\."
WINDOWS_ACCESS_DENIED = rb"(?:Access is denied|Access denied)\."


def reason_line(reason):
    """The regex of the line after the error line: the path as opened, the
    system's words for the error (matching the regex `reason`), and on Linux
    the user and group by number, or under Windows the error's number."""
    path = re.escape(b"config\\QVSTimeLog.cs" if WINE else b"config/QVSTimeLog.cs")
    tail = rb" \(error \d+\)" if WINE else rb"; Horlo runs as user \d+, group \d+"
    return b" " + path + b": (?:" + reason + b")" + tail


def newline():
    # The C runtime on Windows writes console text in text mode: CR LF.
    return b"\r\n" if WINE else b"\n"


def text(*lines):
    """Console text: each line, then an empty line, with the platform's line end."""
    nl = newline()
    return b"".join(line + nl for line in lines) + nl


def report_pattern():
    """The start report with both its line ends; the group `line` is the
    report line alone."""
    return re.compile(b"(?P<line>" + REPORT.pattern + b")" + re.escape(newline() * 2))


def command(*args):
    return ([WINE] if WINE else EMULATOR) + [PROGRAM, *args]


def native_only(test, why):
    """Skips `test` unless the program is this machine's own."""
    if WINE or EMULATOR:
        test.skipTest(f"{why}: the native program only")


def traced(trace, *injections):
    """strace's command that runs the program with its system calls written
    to `trace`, one process each line, and the given -e inject=... applied."""
    return ["strace", "-f", "-qq", "-ttt", "-s", "128", "-o", trace,
            *(option for injection in injections for option in ("-e", f"inject={injection}"))]


def read_file(path):
    """The file's bytes, or None when there is no file there."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError):
        return None


def count_rewrites(path, count, timeout=START_TIMEOUT):
    """Reads the time log at `path` until `count` different complete files
    have been seen there, or `timeout` has passed; returns how many were."""
    contents = set()
    deadline = time.monotonic() + timeout
    while len(contents) < count and time.monotonic() < deadline:
        data = read_file(path)
        if parse_time_log(data or b""):
            contents.add(data)
        time.sleep(0.05)
    return len(contents)


def parse_time_log(data):
    """The fields of a complete, consistent file, or None."""
    match = TIME_LOG.match(data)
    if not match:
        return None
    hour = int(match["h"])
    if match["ampm"] != (b"AM" if hour < 12 else b"PM"):
        return None
    return match


class Closes:
    """The closes of the file `name` in `folder` by a writer (inotify's
    IN_CLOSE_WRITE), from the moment the watch is made."""

    IN_CLOSE_WRITE = 0x8
    EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; then len bytes of name

    def __init__(self, folder, name):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(os.O_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self._libc.inotify_add_watch(self._fd, os.fsencode(folder), self.IN_CLOSE_WRITE) < 0:
            os.close(self._fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self._name = os.fsencode(name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self._fd)

    def wait(self, timeout):
        """Waits up to `timeout` seconds for events; returns how many of them
        were closes of the file."""
        ready, _, _ = select.select([self._fd], [], [], max(timeout, 0))
        if not ready:
            return 0
        data = os.read(self._fd, 65536)
        closes = 0
        at = 0
        while at < len(data):
            _, _, _, size = self.EVENT.unpack_from(data, at)
            at += self.EVENT.size
            if data[at:at + size].rstrip(b"\0") == self._name:
                closes += 1
            at += size
        return closes


class Running:
    """The program started in `folder`, its two output streams collected."""

    def __init__(self, folder, *args, env=None, runner=(), stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, hold_at_report=False, preexec_fn=None):
        """runner: a command that runs the program, such as setpriv or strace.

        stdout and stderr: a pipe to collect (the default) or a descriptor to
        hand over as it is, such as a pipe whose reader has gone.

        hold_at_report: standard output is a pipe with room for the banner and
        the start report's line and no more, so that the program stops in the
        write of the report's empty line, after its first cycle's file and
        before its first pause, until `release`."""
        self._held = self._held_pipe = None
        if hold_at_report:
            self._held, stdout = os.pipe()
            # One page, filled but for the room the texts need: the pipe then
            # takes those bytes and makes the next write wait.
            capacity = fcntl.fcntl(stdout, fcntl.F_SETPIPE_SZ, 4096)
            self._filler = capacity - len(text(*BANNER)) - len(b"Horlo started at: 00:00:00 "
                                                                b"local time on 01-01-2000" + newline())
            os.write(stdout, b"-" * self._filler)
            self._capacity = capacity
        try:
            self.process = subprocess.Popen([*runner, *command(*args)], cwd=folder,
                                            stdin=subprocess.DEVNULL,
                                            stdout=stdout, stderr=stderr, env=env,
                                            preexec_fn=preexec_fn)
        finally:
            if hold_at_report:
                os.close(stdout)
        self.out = bytearray()
        self.err = bytearray()
        self._changed = threading.Condition()
        pipes = [(self.process.stdout, self.out), (self.process.stderr, self.err)]
        if hold_at_report:
            self._held_pipe = open(self._held, "rb")
            pipes[0] = (self._held_pipe, self.out)
        self._readers = [threading.Thread(target=self._drain, args=(pipe, into), daemon=True)
                         for pipe, into in pipes if pipe]
        # A held program's output is read only once it is released.
        self._unread = [self._readers.pop(0)] if hold_at_report else []
        for reader in self._readers:
            reader.start()

    def wait_held(self, timeout=START_TIMEOUT):
        """Waits until the program stops at the start report (hold_at_report);
        True when it has."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            waiting = bytearray(4)
            fcntl.ioctl(self._held, termios.FIONREAD, waiting)
            if int.from_bytes(waiting, sys.byteorder) == self._capacity:
                return True
            time.sleep(0.01)
        return False

    def release(self):
        """Lets a held program go on: its output is read from here on."""
        for reader in self._unread:
            reader.start()
            self._readers.append(reader)
        self._unread = []

    def _drain(self, pipe, into):
        if self._held is not None and pipe.fileno() == self._held:
            pipe.read(self._filler)  # what the pipe was filled with before the start
        while True:
            chunk = pipe.read1(4096)
            with self._changed:
                if not chunk:
                    self._changed.notify_all()
                    return
                into += chunk
                self._changed.notify_all()

    def wait_for(self, into, pattern, timeout=START_TIMEOUT):
        """Waits until `into` matches the regex `pattern`; returns the match or None."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                match = re.search(pattern, bytes(into))
                left = deadline - time.monotonic()
                if match or left <= 0 or not any(r.is_alive() for r in self._readers):
                    return re.search(pattern, bytes(into))
                self._changed.wait(min(left, 0.1))

    def finish(self, timeout):
        """Waits for the program to end by itself; returns its exit status or None."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for reader in self._readers:
            reader.join(10)
        return status

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.release()
        for reader in self._readers:
            reader.join(10)
        for pipe in (self.process.stdout, self.process.stderr, self._held_pipe):
            if pipe:
                pipe.close()


class TribesFolder(unittest.TestCase):
    """Each test gets a throwaway Tribes folder, with or without `config`."""

    with_config = True

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="horlo-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.config = os.path.join(self.folder, "config")
        self.log = os.path.join(self.config, "QVSTimeLog.cs")
        if self.with_config:
            os.mkdir(self.config)

    def start(self, *args, **kwargs):
        running = Running(self.folder, *args, **kwargs)
        self.addCleanup(running.stop)
        return running

    def read_log(self):
        return read_file(self.log)

    def entries(self):
        return sorted(os.listdir(self.folder))

    def wait_for_report(self, running):
        """The start report with its empty line; the test fails without it."""
        report = running.wait_for(running.out, report_pattern())
        self.assertIsNotNone(report, bytes(running.out) + bytes(running.err))
        return report

    def start_and_read_first_file(self, **kwargs):
        """Starts the program, reads the file its first cycle wrote while the
        program waits at its start report, and lets it go on: (running, the
        report, the first file)."""
        running = self.start(hold_at_report=True, **kwargs)
        self.assertTrue(running.wait_held(), "the program did not reach its start report")
        first = self.read_log()
        running.release()
        return running, self.wait_for_report(running), first

    def wait_for_a_complete_file(self):
        self.assertTrue(wait_until(lambda: parse_time_log(self.read_log() or b""), START_TIMEOUT),
                        f"no complete file: {self.read_log()!r}")

    def wait_for_cycles(self, count):
        """Waits until the program has closed the file after writing `count`
        more times, one close each cycle, whether its writes went through or
        not: inotify's IN_CLOSE_WRITE on the config folder tells."""
        closes = 0
        with Closes(self.config, os.path.basename(self.log)) as watch:
            deadline = time.monotonic() + START_TIMEOUT
            while closes < count and time.monotonic() < deadline:
                closes += watch.wait(deadline - time.monotonic())
        self.assertGreaterEqual(closes, count, "the program is not cycling")

    def wait_for_rewrites(self, count, timeout=START_TIMEOUT):
        """Waits until `count` different complete files have been read; fails
        the test if they are not."""
        self.assertEqual(count_rewrites(self.log, count, timeout), count,
                         "the file is not being rewritten")

    def stop_during_a_slowed_rewrite(self, runner, ending):
        """Every write slowed to 0.2 s, so that a rewrite takes seconds: a
        SIGTERM sent after its second line ends the program (its last line
        in strace's trace is `ending`) only after the file is closed,
        holding the fourteen lines of that one cycle. `runner` comes between
        strace and the program."""
        native_only(self, "strace slows the writes")
        trace = os.path.join(self.folder, "trace")
        running = self.start(runner=[*traced(trace, "write:delay_enter=200000"), *runner])

        def second_rewrite_under_way():
            calls = rewrite_calls(trace)
            return len(calls) >= 2 and len(calls[1]["lines"]) >= 2 and calls
        calls = wait_until(second_rewrite_under_way, START_TIMEOUT * 2)
        self.assertTrue(calls, "the program did not begin a second rewrite")
        pid = calls[1]["pid"]
        os.kill(pid, signal.SIGTERM)
        self.assertIsNotNone(running.finish(START_TIMEOUT), "the program did not end")
        with open(trace, "rb") as f:
            own = [line for line in f.read().splitlines() if line.startswith(b"%d " % pid)]
        self.assertTrue(own[-1].endswith(ending), f"the program did not end by the stop: {own[-1]!r}")
        last = rewrite_calls(trace)[-1]
        self.assertTrue(last["closed"], "the program ended before the file was closed")
        self.assertEqual(len(last["lines"]), 14)
        left = self.read_log()
        self.assertEqual(left, b"".join(last["lines"]))
        self.assertIsNotNone(parse_time_log(left), left)

    def start_on_own_terminal(self, runner=()):
        """The program started with a terminal of its own as its controlling
        terminal and its three streams: (the process, the terminal's master
        and slave, the terminal's settings before)."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        before = termios.tcgetattr(slave)

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        process = subprocess.Popen([*runner, *command()], cwd=self.folder, stdin=slave,
                                   stdout=slave, stderr=slave, preexec_fn=own_terminal)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, master, slave, before

    def stop_at_the_pause(self, stop, expected):
        """Starts the program on a terminal of its own and stops it with
        `stop` ("ctrl-c" typed, or a signal sent to it) while the pause
        waits: it must end with the status `expected`, and the terminal be
        as it was."""
        with self.subTest(stop=str(stop)):
            process, master, slave, before = self.start_on_own_terminal()
            self.assertRegex(read_pty_until(master, PROMPT, START_TIMEOUT), PROMPT)
            # The prompt is written before the terminal is changed.
            self.assertTrue(wait_until(lambda: termios.tcgetattr(slave)[3] & termios.ECHO == 0,
                                       START_TIMEOUT), "the pause did not turn echo off")
            if stop == "ctrl-c":
                os.write(master, b"\x03")
            else:
                os.kill(process.pid, stop)
            self.assertEqual(process.wait(START_TIMEOUT), expected)
            self.assertEqual(termios.tcgetattr(slave), before)
            os.close(slave)

    def assert_failure_path(self, running, report=None, reason=rb".+"):
        """The banner, the start report if given, the setup notice, the error
        line and after it the reason line, whose system's words match the
        regex `reason`."""
        out = bytes(running.out)
        expected = text(*BANNER) + (text(report) if report else b"") + text(*SETUP_NOTICE)
        if WINE:
            # cmd.exe's PAUSE prints its own prompt, which is not ours to fix.
            self.assertTrue(out.startswith(expected), out)
        else:
            self.assertEqual(out, expected)
        self.assertRegex(bytes(running.err), b"\\A" + re.escape(ERROR_LINE + newline()) +
                         reason_line(reason) + re.escape(newline() * 2) + b"\\Z")


class Publishing(TribesFolder):

    def test_banner_bytes_come_first(self):
        running = self.start()
        self.wait_for_report(running)
        self.assertTrue(bytes(running.out).startswith(text(*BANNER)), bytes(running.out))

    def test_one_start_report_over_several_cycles_agreeing_with_the_file(self):
        running, report, first = self.start_and_read_first_file()
        fields = parse_time_log(first or b"")
        self.assertIsNotNone(fields, f"the first file is not complete: {first!r}")
        hour, minute, second, month, day, year = report.groups()[1:]
        self.assertEqual((fields["h"], fields["m"], fields["s"]), (hour, minute, second))
        self.assertEqual((fields["M"], fields["D"], fields["Y"]), (month, day, year))

        self.wait_for_rewrites(3)  # cycles after the first print nothing
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertEqual(bytes(running.out), text(*BANNER) + text(report["line"]))
        self.assertEqual(bytes(running.err), b"")

    def test_file_is_rewritten_every_second_with_the_local_time(self):
        env = dict(os.environ, TZ="UTC")
        started = int(time.time())
        running = self.start(env=env)
        self.wait_for_report(running)
        seen = set()
        deadline = time.monotonic() + START_TIMEOUT
        while len(seen) < 4 and time.monotonic() < deadline:
            data = self.read_log()
            fields = parse_time_log(data or b"")
            now = time.time()
            if fields:
                stamp = shown_as_utc(fields)
                # Written after the start and before this read: UTC, no zone.
                self.assertTrue(started <= stamp <= now, (started, stamp, now, data))
                seen.add(stamp)
            else:
                # A reader may catch a rewrite halfway, never a short file.
                self.assertTrue(is_whole_time_log(data or b""), data)
            time.sleep(0.02)
        self.assertGreaterEqual(len(seen), 4, sorted(seen))
        self.assertEqual(self.entries(), ["config"])
        self.assertEqual(os.listdir(self.config), ["QVSTimeLog.cs"])

    def test_arguments_are_ignored(self):
        running = self.start("--help", "/?", "-v")
        report = self.wait_for_report(running)
        self.wait_for_a_complete_file()
        self.assertEqual(bytes(running.out), text(*BANNER) + text(report["line"]))


# A complete file for midnight on 1 January 2000.
MILLENNIUM_LOG = (b'// Tribes formatted Time output.\r\n\r\n'
                  b'// Time/Date format used for IP logging.\r\n'
                  b'$QVS::Time = "00:00";\r\n$QVS::Date = "2000-01-01";\r\n\r\n'
                  b'// Individual Time/Date components for ease of use.\r\n'
                  b'$QVS::Hour = "00";\r\n$QVS::Min = "00";\r\n$QVS::Sec = "00";\r\n'
                  b'$QVS::AMPM = "AM";\r\n$QVS::Day = "01";\r\n$QVS::Month = "01";\r\n'
                  b'$QVS::Year = "2000";\r\n')


def shown_as_utc(fields):
    """The date and time that a parsed file shows, taken as UTC, in seconds
    since 1970."""
    return calendar.timegm(time.strptime(
        (fields["date"] + b" " + fields["time"] + b":" + fields["s"]).decode(), "%Y-%m-%d %H:%M:%S"))


def own_wine_prefix(folder):
    """A copy of the suite's Wine prefix in `folder`, so that a program run
    there gets a wineserver of its own: its files linked, but for the
    registry, which Wine writes."""
    prefix = os.path.join(folder, "wineprefix")
    subprocess.run(["cp", "-al", os.environ["WINEPREFIX"], prefix], check=True)
    for name in os.listdir(prefix):
        if name.endswith(".reg"):
            path = os.path.join(prefix, name)
            shutil.copy(path, path + ".copy")
            os.replace(path + ".copy", path)
    return prefix


def is_whole_time_log(data):
    """True for a file of full length whose fourteen lines are each valid."""
    return len(data) == WHOLE_SIZE and WHOLE_LOG.match(data) is not None


class FailedOpen(TribesFolder):

    with_config = False

    def test_first_cycle(self):
        running = self.start()
        self.assertEqual(running.finish(START_TIMEOUT), 1)
        self.assert_failure_path(running, reason=WINDOWS_PATH_NOT_FOUND if WINE
                                 else rb"No such file or directory")
        self.assertEqual(self.entries(), [])

    def test_each_cause_says_itself_after_the_error_line(self):
        """The line after the error line tells the causes apart: the
        system's words, and whose folder or file stands in the way."""
        nobody = 65534

        def config_of_root():
            os.mkdir(self.config)

        def file_of_root():
            os.mkdir(self.config)
            os.chown(self.config, nobody, nobody)
            with open(self.log, "wb") as f:
                f.write(b"old")

        def folder_at_the_path():
            os.makedirs(self.log)

        as_nobody = ("setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups")
        read_only = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"',
                     "sh", "config")
        cases = [
            ("config not writable for the user", config_of_root, as_nobody,
             rb"Permission denied \(config: owner 0, group 0, mode 0755\)"),
            ("the file another user's and not writable", file_of_root, as_nobody,
             rb"Permission denied \(the file: owner 0, group 0, mode 0644\)"),
            ("a folder at the file's path", folder_at_the_path, (),
             WINDOWS_ACCESS_DENIED if WINE else rb"Is a directory"),
            ("a read-only file system", config_of_root, read_only, rb"Read-only file system"),
        ]
        for name, plant, runner, reason in cases:
            with self.subTest(name):
                if runner and (WINE or os.geteuid() != 0 or not shutil.which(runner[0])):
                    self.skipTest(f"{name}: takes root and {runner[0]}, and the native program")
                shutil.rmtree(self.config, ignore_errors=True)
                os.chmod(self.folder, 0o755)
                plant()
                running = self.start(runner=runner)
                self.assertEqual(running.finish(START_TIMEOUT), 1)
                self.assert_failure_path(running, reason=reason)
                if runner is as_nobody:
                    self.assertIn(b"; Horlo runs as user 65534, group 65534", bytes(running.err))
                self.assertFalse(os.path.isfile(self.log) and self.read_log() != b"old")

    def test_arguments_change_nothing(self):
        running = self.start("config", "--help")
        self.assertEqual(running.finish(START_TIMEOUT), 1)
        self.assert_failure_path(running)
        self.assertEqual(self.entries(), [])

    def test_later_cycle(self):
        def file_replaced_by_a_folder():
            # The program may create the file again between the two steps.
            while True:
                os.remove(self.log)
                try:
                    os.mkdir(self.log)
                    return
                except FileExistsError:
                    pass

        def config_removed():
            # Moved away in one step, so that no new file can stop its removal.
            gone = self.config + ".gone"
            os.rename(self.config, gone)
            shutil.rmtree(gone)

        for change in (file_replaced_by_a_folder, config_removed):
            with self.subTest(change.__name__):
                shutil.rmtree(self.config, ignore_errors=True)
                os.mkdir(self.config)
                running = self.start()
                report = self.wait_for_report(running)
                self.wait_for_a_complete_file()
                change()
                self.assertEqual(running.finish(START_TIMEOUT), 1)
                self.assert_failure_path(running, report["line"])
                self.assertFalse(os.path.isfile(self.log))

    def test_read_only_file(self):
        os.mkdir(self.config)
        with open(self.log, "wb") as f:
            f.write(b"old")
        os.chmod(self.log, 0o444)
        runner = ()
        if os.geteuid() == 0:
            # Root may write a file without write permission: run the
            # program as nobody, whose file it is and whose folder it is in,
            # so that only the file's mode stands in the way.
            if WINE or not shutil.which("setpriv"):
                self.skipTest("root may write a file without write permission, and the program "
                              "cannot run as another user here")
            nobody = 65534
            runner = ("setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups")
            os.chmod(self.folder, 0o755)
            os.chown(self.config, nobody, nobody)
            os.chown(self.log, nobody, nobody)
        running = self.start(runner=runner)
        self.assertEqual(running.finish(START_TIMEOUT), 1)
        self.assert_failure_path(running, reason=WINDOWS_ACCESS_DENIED if WINE else (
            rb"Permission denied \(the file: owner \d+, group \d+, mode 0444\)"))
        with open(self.log, "rb") as f:
            self.assertEqual(f.read(), b"old")


class FullDisk:
    """A config folder on a tmpfs of its own, filled up but for what `spare`
    holds: a new file there cannot take a byte until `free` removes it.
    `fill_up` fills whatever is free again, and `take_files_space` gives the
    file's own space to `spare`, leaving no file. Needs root (mount)."""

    PAGE = 4096

    def __init__(self, test):
        if os.geteuid() != 0 or not shutil.which("mount"):
            test.skipTest("a full disk is a tmpfs of its own, which only root can mount")
        self.config = test.config
        self.spare = os.path.join(self.config, "spare")
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={4 * self.PAGE},nr_inodes=64,mode=777",
                        "horlo-full", self.config], check=True)
        test.addCleanup(subprocess.run, ["umount", "-l", self.config], check=False)
        with open(self.spare, "wb") as f:
            f.write(b"s" * self.PAGE)
        self.fill_up()

    def fill_up(self):
        try:
            with open(os.path.join(self.config, "filler"), "ab", buffering=0) as f:
                while f.write(b"f" * self.PAGE):
                    pass
        except OSError:
            pass  # No space left: that is the point.

    def free(self):
        os.remove(self.spare)

    def take_files_space(self, log):
        os.rename(log, self.spare)


class FailedWrites(TribesFolder):

    def test_a_full_disk_warns_once_per_run_of_failures_and_a_file_there_stays_current(self):
        disk = FullDisk(self)
        # A new file on a full disk takes no byte: a warning, then cycles
        # that fail again without a word.
        running = self.start()
        report = self.wait_for_report(running)
        warning = re.escape(text(WARNING_LINE))
        self.assertIsNotNone(running.wait_for(running.err, warning), bytes(running.err))
        self.wait_for_cycles(2)
        self.assertEqual(bytes(running.err), text(WARNING_LINE))
        # A whole file written ends the run of failures. Once the file
        # exists, it is written over in its own space: a disk that fills up
        # after that changes nothing.
        disk.free()
        self.wait_for_a_complete_file()
        disk.fill_up()
        self.wait_for_rewrites(3)
        self.assertEqual(bytes(running.err), text(WARNING_LINE))
        # Without the file's own space, the next failure warns again.
        disk.take_files_space(self.log)
        self.assertIsNotNone(running.wait_for(running.err, warning * 2), bytes(running.err))
        self.wait_for_cycles(2)
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertEqual(bytes(running.err), text(WARNING_LINE) * 2)
        self.assertEqual(bytes(running.out), text(*BANNER) + text(report["line"]))

    def test_a_limit_on_file_size_is_a_failed_write_and_ends_nothing(self):
        """ulimit -f 0: every write to a file fails (SIGXFSZ would end the
        program), to the time log and to a console redirected to a file."""
        native_only(self, "the signal of a limit on file size is the C library's")
        console = os.path.join(self.folder, "console.txt")
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        with open(console, "wb") as out:
            running = self.start(stdout=out, preexec_fn=lambda: resource.setrlimit(
                resource.RLIMIT_FSIZE, (0, hard)))
        warning = re.escape(text(WARNING_LINE))
        self.assertIsNotNone(running.wait_for(running.err, warning), bytes(running.err))
        self.wait_for_cycles(2)
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertEqual(bytes(running.err), text(WARNING_LINE))
        self.assertEqual(self.read_log(), b"")
        self.assertEqual(os.path.getsize(console), 0)


def gone_reader_pipe():
    """The writing end of a pipe whose reader has already gone."""
    reader, writer = os.pipe()
    os.close(reader)
    return writer


class BrokenPipes(TribesFolder):
    """Console output whose reader has gone, as after `horlo | head -2` or a
    logger that exits: the writes fail, and the program goes on."""

    def test_standard_output_gone_before_the_banner(self):
        writer = gone_reader_pipe()
        running = self.start(stdout=writer)
        os.close(writer)
        self.wait_for_rewrites(3)
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertEqual(bytes(running.err), b"")

    def test_standard_error_gone_when_a_warning_is_due(self):
        disk = FullDisk(self)
        writer = gone_reader_pipe()
        running = self.start(stderr=writer)
        os.close(writer)
        # The first cycle warns before it reports: the report shows that the
        # program came through the warning's failed write.
        report = self.wait_for_report(running)
        self.assertIsNone(running.process.poll(), "the program ended at the warning")
        disk.free()
        self.wait_for_rewrites(3)
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertEqual(bytes(running.out), text(*BANNER) + text(report["line"]))


class HostileConfig(TribesFolder):
    """What someone who can write the config folder may put in the file's
    place. The native program writes only a plain file of its own there; the
    Windows exes open as the C runtime does (the README's security notes)."""

    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.folder, "outside.txt")
        with open(self.outside, "wb") as f:
            f.write(b"precious")

    def expect_refused(self, reason):
        running = self.start()
        self.assertEqual(running.finish(START_TIMEOUT), 1)
        self.assert_failure_path(running, reason=reason)
        with open(self.outside, "rb") as f:
            self.assertEqual(f.read(), b"precious")

    def test_a_link_in_the_files_place_is_not_followed(self):
        if WINE:
            self.skipTest("the Windows exes follow links, as the C runtime's open does")
        os.symlink(self.outside, self.log)
        self.expect_refused(rb"a symbolic link, which Horlo does not follow")
        self.assertTrue(os.path.islink(self.log))

    def test_a_second_name_of_another_file_is_not_written(self):
        if WINE:
            self.skipTest("the Windows exes open as the C runtime does")
        os.link(self.outside, self.log)
        self.expect_refused(rb"a file with other names too \(hard links\), which Horlo does not write")

    def test_a_fifo_in_the_files_place_does_not_hang_the_cycle(self):
        if WINE:
            self.skipTest("Windows' file systems hold no FIFOs; under Wine, opening one without a "
                          "reader blocks inside Wine, before the exe can look at it")
        os.mkfifo(self.log)
        started = time.monotonic()
        self.expect_refused(rb"not a plain file, but a FIFO or a device")
        self.assertLess(time.monotonic() - started, START_TIMEOUT)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.log).st_mode))

    def test_a_config_folder_that_is_a_link_is_followed(self):
        os.rmdir(self.config)
        real = os.path.join(self.folder, "real-config")
        os.mkdir(real)
        os.symlink("real-config", self.config)
        running = self.start()
        self.wait_for_report(running)
        self.wait_for_a_complete_file()
        self.assertEqual(os.listdir(real), ["QVSTimeLog.cs"])


class Faults(TribesFolder):
    """What readers and restarts find when things go wrong around the program."""

    def test_readers_in_a_tight_loop_always_find_a_whole_file(self):
        """One reader reads to the end of the file, another takes its size
        and then reads that many bytes (as a loader of whole files does);
        over 20 rewrites neither finds the file empty, short or torn."""
        running = self.start()
        self.wait_for_report(running)
        self.wait_for_a_complete_file()

        def to_the_end():
            return read_file(self.log)

        def size_then_read():
            with open(self.log, "rb", buffering=0) as f:
                size = os.fstat(f.fileno()).st_size
                data = b""
                while len(data) < size:
                    chunk = f.read(size - len(data))
                    if not chunk:
                        break
                    data += chunk
                return data if len(data) == size else data + b"<short of the size %d>" % size

        reads = 0
        contents = set()
        deadline = time.monotonic() + START_TIMEOUT
        while (len(contents) < 20 or reads < 2000) and time.monotonic() < deadline:
            for reader in (to_the_end, size_then_read):
                data = reader()
                self.assertTrue(is_whole_time_log(data or b""), (reader.__name__, data))
                reads += 1
                if parse_time_log(data):
                    contents.add(data)
        print(f"{reads} reads over {len(contents)} rewrites, every one whole", file=sys.stderr)
        self.assertGreaterEqual(reads, 2000)
        self.assertGreaterEqual(len(contents), 20)

    def test_a_windows_reader_that_sizes_then_reads_always_finds_a_whole_file(self):
        if not HOLDER:
            self.skipTest("a reader through Windows calls: needs a Windows exe and --holder")
        running = self.start()
        self.wait_for_report(running)
        self.wait_for_a_complete_file()
        checked = subprocess.run([WINE, HOLDER, "check", "config\\QVSTimeLog.cs", "20"],
                                 cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=START_TIMEOUT * 3)
        counts = checked.stdout.decode()
        print(counts.strip(), file=sys.stderr)
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertRegex(counts, r"(?m)^reads [1-9]\d* bad 0 rewrites 20\r?$")

    def test_a_sleep_that_fails_outright_ends_the_program_rather_than_spinning(self):
        """As a sandbox that denies the sleep's call with EPERM would: the
        program says so and ends after its first cycle."""
        native_only(self, "strace makes the sleep fail")
        trace = os.path.join(self.folder, "trace")
        # The one case that ends by itself under strace, where the sanitizer
        # build's leak check cannot run: it needs to trace the program itself.
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        running = self.start(env=dict(os.environ, ASAN_OPTIONS=options),
                             runner=traced(trace, "clock_nanosleep:error=EPERM",
                                           "nanosleep:error=EPERM"))
        self.assertEqual(running.finish(START_TIMEOUT), 1)
        self.assertEqual(bytes(running.err), text(b" ERROR: Unable to wait between cycles!"))
        report = REPORT.search(bytes(running.out))
        self.assertIsNotNone(report, bytes(running.out))
        self.assertEqual(bytes(running.out), text(*BANNER) + text(report[0]))
        self.assertEqual(len(rewrite_calls(trace)), 1)
        self.assertIsNotNone(parse_time_log(self.read_log() or b""), self.read_log())

    def test_a_change_of_the_machines_zone_shows_within_seconds(self):
        """The machine's zone changed while the program runs, as a player who
        travels or a server admin does: in a mount namespace of the
        program's own, one zone file and then another stands for
        /etc/localtime, which the exes see as Windows' zone under Wine."""
        if EMULATOR:
            self.skipTest("the emulated C library looks for the zone in its own root")
        if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("nsenter")):
            self.skipTest("a mount namespace of the program's own takes root, unshare and nsenter")
        zones = {-5: "/usr/share/zoneinfo/Etc/GMT+5", 9: "/usr/share/zoneinfo/Etc/GMT-9"}
        if not all(map(os.path.exists, [*zones.values(), "/etc/localtime"])):
            self.skipTest("no zone files (Debian: tzdata) or no /etc/localtime")
        env = {name: value for name, value in os.environ.items() if name != "TZ"}
        if WINE:
            env["WINEPREFIX"] = own_wine_prefix(self.folder)
            self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, check=False)
        running = self.start(env=env, runner=[
            "unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" /etc/localtime && shift && exec "$@"', "sh", zones[-5]])

        def offset():
            fields = parse_time_log(self.read_log() or b"")
            return fields and round((shown_as_utc(fields) - time.time()) / 3600)
        for hours, zone in zones.items():
            if hours != -5:
                subprocess.run(["nsenter", "-t", str(running.process.pid), "-m", "mount", "--bind",
                                zone, "/etc/localtime"], check=True)
            self.assertTrue(wait_until(lambda: offset() == hours, START_TIMEOUT),
                            f"UTC{hours:+d} does not show: {self.read_log()!r}")
        self.assertIsNone(running.process.poll(), "the program ended")

    def test_a_zone_that_names_nothing_is_said_once_at_start(self):
        """A misspelt TZ gives another zone's time without a word from the C
        library: Horlo names it, once; a zone it can read, or none, says
        nothing. Under Wine a Linux zone name reaches the Windows C runtime,
        which reads only its own form."""
        if WINE:
            warned = ["Asia/Tokyo", "<+0530>-5:30", "Europe"]
            quiet = [None, "", "EST5EDT", "JST-9", "UTC", "IST-5:30"]
            effect = b"is no time zone that Windows programs read (such as EST5EDT): " \
                     b"the time in the file is not that zone's!"
        else:
            warned = ["Europe/Berln", ":Nowhere", "FOO", "bad\x01\"zone"]
            quiet = [None, "", "Europe/Berlin", ":Asia/Tokyo", "EST5EDT", "<+0530>-5:30", "UTC",
                     "/usr/share/zoneinfo/Asia/Kolkata"]
            effect = b"names no known time zone: the time in the file is UTC!"
        shown = {"bad\x01\"zone": b"bad\\x01\\x22zone"}
        for zone in warned + quiet:
            with self.subTest(TZ=zone):
                env = {name: value for name, value in os.environ.items() if name != "TZ"}
                if zone is not None:
                    env["TZ"] = zone
                running = self.start(env=env)
                self.wait_for_report(running)
                running.stop()  # all it wrote read, both streams
                expected = b""
                if zone in warned:
                    expected = text(b' WARNING: TZ="' + shown.get(zone, zone.encode()) + b'" ' +
                                    effect)
                self.assertEqual(bytes(running.err), expected)

    def test_a_zone_that_names_nothing_still_gives_a_complete_consistent_file(self):
        env = dict(os.environ, TZ="Nowhere/Atlantis")
        _, report, first = self.start_and_read_first_file(env=env)
        fields = parse_time_log(first or b"")
        self.assertIsNotNone(fields, first)
        hour, minute, second, month, day, year = report.groups()[1:]
        self.assertEqual((fields["h"], fields["m"], fields["s"], fields["M"], fields["D"], fields["Y"]),
                         (hour, minute, second, month, day, year))


def check(folder, *args):
    """horlo-check, shipped beside the program, run in `folder`: (status,
    what it printed on standard output, on standard error)."""
    done = subprocess.run([*EMULATOR, os.path.join(os.path.dirname(PROGRAM), "horlo-check"), *args],
                          cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=START_TIMEOUT)
    return done.returncode, done.stdout, done.stderr


class Check(TribesFolder):
    """horlo-check: is the file whole and fresh? For health checks, probes
    and the launcher."""

    def setUp(self):
        if WINE:
            self.skipTest("horlo-check is for Linux")
        super().setUp()

    def test_a_file_at_rest_fresh_stale_cut_or_missing(self):
        def aged(seconds, data=MILLENNIUM_LOG):
            def plant():
                with open(self.log, "wb") as f:
                    f.write(data)
                then = time.time() - seconds
                os.utime(self.log, (then, then))
            return plant
        cases = [
            ("fresh", aged(0), (), 0, b""),
            ("old by the default", aged(60), (), 1, rb"is (6\d) seconds old"),
            ("young enough for the limit given", aged(8), ("10",), 0, b""),
            ("older than the limit given", aged(8), ("3",), 1, rb"is ([89]) seconds old"),
            ("ahead of the clock", aged(-3600), (), 1, rb"was written (3599|3600) seconds ahead of the clock"),
            ("cut short", aged(0, MILLENNIUM_LOG[:100]), (), 1, rb"is not whole \(100 bytes\)"),
            ("missing", lambda: None, (), 1, rb"is missing"),
            ("no config folder", lambda: os.rmdir(self.config), (), 1, rb"is missing"),
            ("a folder in its place", lambda: os.mkdir(self.log), (), 1,
             rb"cannot be read: not a plain file"),
        ]
        for name, plant, args, status, said in cases:
            with self.subTest(name):
                shutil.rmtree(self.config, ignore_errors=True)
                os.mkdir(self.config)
                plant()
                got, out, err = check(self.folder, *args)
                self.assertEqual((got, out), (status, b""), err)
                if status == 0:
                    self.assertEqual(err, b"")
                else:
                    self.assertRegex(err, b"\\Aconfig/QVSTimeLog\\.cs " + said + b"\n\\Z")

    def test_a_bad_argument_is_refused(self):
        for args in (("0",), ("-5",), ("5s",), ("",), ("86401",), ("99999999999999999999",),
                     ("5", "6")):
            with self.subTest(args=args):
                got, out, err = check(self.folder, *args)
                self.assertEqual((got, out), (2, b""))
                self.assertRegex(err, rb"^usage: horlo-check \[SECONDS\]")

    def test_a_running_horlo_is_fresh_and_a_frozen_one_goes_stale(self):
        running = self.start()
        self.wait_for_report(running)
        self.assertEqual(check(self.folder), (0, b"", b""))
        # Frozen, as by a hung network share: stale once the limit passes,
        # and fresh again once it goes on.
        os.kill(running.process.pid, signal.SIGSTOP)
        self.addCleanup(lambda: running.process.poll() is None and
                        os.kill(running.process.pid, signal.SIGCONT))
        stale = wait_until(lambda: check(self.folder, "2")[0] == 1 and check(self.folder, "2"),
                           START_TIMEOUT)
        self.assertTrue(stale, "a frozen Horlo's file never went stale")
        self.assertRegex(stale[2], rb"^config/QVSTimeLog\.cs is [3-9] seconds old\n$")
        os.kill(running.process.pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: check(self.folder, "2")[0] == 0, START_TIMEOUT),
                        "the file did not become fresh again")


class Leases(TribesFolder):
    """Another process's lease on the file, as an NFS server's delegation or
    Samba's oplock is: a writer's open breaks it, and the holder gives it up
    within moments. Horlo rides that out like a held file on Windows."""

    def test_a_lease_given_up_when_asked_does_not_stop_the_rewrites(self):
        if WINE:
            self.skipTest("Wine's open waits for the lease itself")
        with open(self.log, "wb") as f:
            f.write(MILLENNIUM_LOG)
        holder = subprocess.Popen([sys.executable, LEASE_HOLDER, self.log],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (holder.poll() is None and holder.kill(), holder.wait(),
                                 holder.stdout.close()))
        self.assertEqual(holder.stdout.readline(), b"holding\n")
        running = self.start()
        self.wait_for_report(running)
        self.wait_for_rewrites(5)
        holder.terminate()
        breaks = holder.stdout.read().decode()
        print(f"lease {breaks.strip()}", file=sys.stderr)
        self.assertRegex(breaks, r"^breaks ([3-9]|\d\d+)\n$")
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertEqual(bytes(running.err), b"")
        self.assertTrue(is_whole_time_log(self.read_log()), self.read_log())


class Kills(TribesFolder):

    def test_killed_at_random_moments_each_restart_writes_a_complete_file_at_once(self):
        seed = int(os.environ.get("HORLO_E2E_SEED", time.time_ns()))
        print(f"HORLO_E2E_SEED={seed}", file=sys.stderr)
        rng = random.Random(seed)
        for attempt in range(25):
            running, _, first = self.start_and_read_first_file()
            self.assertIsNotNone(parse_time_log(first or b""), f"restart {attempt}: {first!r}")
            time.sleep(rng.uniform(0, 2.5))
            running.stop()
            left = self.read_log()
            self.assertIsNotNone(left)
            self.assertTrue(is_whole_time_log(left), left)

    def test_a_stop_during_a_rewrite_takes_effect_after_the_close(self):
        self.stop_during_a_slowed_rewrite(runner=(), ending=b"+++ killed by SIGTERM +++")


# Runs a program as the first process of a PID namespace of its own, as a
# container's first process is; it ends as the program does, and takes the
# program with it if it is killed.
OWN_PID_NAMESPACE = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"]


def first_child(process):
    """The pid of the first child of a Popen, such as unshare's program."""
    with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
        return int(f.read().split()[0])


class FirstProcess(TribesFolder):
    """The program as the init of a PID namespace (a container's first
    process), which the kernel never ends by a signal's default action."""

    def setUp(self):
        native_only(self, "an emulator or Wine would be the namespace's first process")
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a PID namespace of the program's own takes root and unshare")
        super().setUp()

    def test_each_stop_signal_ends_it_at_once_with_128_plus_the_signal(self):
        for stop in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(stop=stop.name):
                running = self.start(runner=OWN_PID_NAMESPACE)
                self.wait_for_report(running)
                self.wait_for_rewrites(2)
                program = first_child(running.process)
                sent = time.monotonic()
                os.kill(program, stop)
                self.assertEqual(running.finish(START_TIMEOUT), 128 + stop)
                print(f"{stop.name}: ended {time.monotonic() - sent:.3f} s after it was sent",
                      file=sys.stderr)
                self.assertIsNotNone(parse_time_log(self.read_log()), self.read_log())

    def test_a_stop_during_a_rewrite_takes_effect_after_the_close(self):
        self.stop_during_a_slowed_rewrite(runner=OWN_PID_NAMESPACE,
                                          ending=b"exit_group(%d) = ?" % (128 + signal.SIGTERM))

    def test_a_failure_on_a_terminal_ends_at_once_without_the_pause(self):
        """docker run -dit, or compose's tty: true, in a folder without
        config: nobody types on that terminal, and the restart policy waits
        for the end. The texts, status 1, and the terminal as it was."""
        os.rmdir(self.config)
        process, master, slave, before = self.start_on_own_terminal(runner=OWN_PID_NAMESPACE)
        self.assertEqual(process.wait(START_TIMEOUT), 1)
        self.assertEqual(termios.tcgetattr(slave), before)
        os.close(slave)
        seen = read_pty_until(master, re.compile(b"(?!)"), 0.5)
        self.assertIn(ERROR_LINE, seen)
        self.assertIn(SETUP_NOTICE[-1], seen)
        self.assertNotRegex(seen, PROMPT)

    def test_children_handed_to_it_are_reaped(self):
        """What `docker exec` leaves running is the init's once its parent
        ends: Horlo reaps it when it ends, instead of keeping a zombie."""
        if not shutil.which("nsenter"):
            self.skipTest("entering the namespace takes nsenter")
        running = self.start(runner=OWN_PID_NAMESPACE)
        self.wait_for_report(running)
        program = first_child(running.process)
        children = f"/proc/{program}/task/{program}/children"
        # A shell in the namespace starts a child and ends before it: the
        # child is handed to Horlo, and ends once the pipe it reads closes.
        reader, writer = os.pipe()
        left = subprocess.run(["nsenter", "-t", str(program), "-p", "-m", "sh", "-c",
                               f"cat <&{reader} >/dev/null & exit 0"], pass_fds=(reader,),
                              stdin=subprocess.DEVNULL, timeout=START_TIMEOUT)
        os.close(reader)
        self.assertEqual(left.returncode, 0)
        self.assertTrue(wait_until(lambda: open(children).read().split(), START_TIMEOUT),
                        "the child was not handed to Horlo")
        os.close(writer)
        self.assertTrue(wait_until(lambda: not open(children).read().split(), START_TIMEOUT),
                        f"a child is left: {open(children).read()!r}")
        self.assertIsNone(running.process.poll(), "the program ended")
        self.wait_for_rewrites(2)


CALL = re.compile(rb'^(\d+) +[\d.]+ (openat|write|close)\((.*)\) += (-?\d+)')


def rewrite_calls(trace):
    """Each rewrite in an strace trace of the program, in order: the pid,
    the lines written to the file (as bytes) and whether it was closed."""
    rewrites, fd = [], None
    try:
        with open(trace, "rb") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    for line in lines:
        call = CALL.match(line)
        if not call:
            continue
        pid, name, args, result = int(call[1]), call[2], call[3], int(call[4])
        if name == b"openat" and b"QVSTimeLog.cs" in args and result >= 0:
            fd = result
            rewrites.append({"pid": pid, "lines": [], "closed": False})
        elif fd is not None and args.split(b",")[0] == str(fd).encode():
            if name == b"write":
                quoted = re.match(rb'\d+, "(.*)", \d+$', args)
                rewrites[-1]["lines"].append(
                    quoted[1].decode("unicode_escape").encode("latin-1"))
            elif name == b"close":
                rewrites[-1]["closed"] = True
                fd = None
    return rewrites


def wait_until(condition, timeout):
    """The first true value of `condition()` within `timeout`, or False."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    return False


class TerminalPause(TribesFolder):
    """On a terminal the failure path waits for a key before it ends."""

    with_config = False

    def test_waits_for_one_key_then_exits_1(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        before = termios.tcgetattr(slave)
        process = subprocess.Popen(command(), cwd=self.folder, stdin=slave, stdout=slave,
                                   stderr=slave, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        seen = read_pty_until(master, PROMPT, START_TIMEOUT)
        self.assertRegex(seen, PROMPT)
        if not WINE:  # Wine's console draws blanks as cursor moves
            self.assertIn(ERROR_LINE, seen)
        time.sleep(1.0)
        self.assertIsNone(process.poll(), "the pause did not wait for a key")
        os.write(master, b"x")
        if WINE:
            # Under load Wine's console has been seen to miss a key; press
            # it again while the pause still waits.
            deadline = time.monotonic() + START_TIMEOUT
            while not wait_until(lambda: process.poll() is not None, 1) and time.monotonic() < deadline:
                os.write(master, b"x")
        self.assertEqual(process.wait(START_TIMEOUT), 1)
        after = termios.tcgetattr(slave)
        os.close(slave)
        self.assertEqual(after[3] & (termios.ECHO | termios.ICANON),
                         before[3] & (termios.ECHO | termios.ICANON))
        if not WINE:
            self.assertNotIn(b"x", read_pty_until(master, re.compile(b"x"), 0.3),
                             "the key was echoed")

    def test_a_stop_at_the_pause_puts_the_terminal_back_first(self):
        """Ctrl+C on the program's own terminal, and SIGTERM or SIGHUP from
        outside, while the pause waits with echo and line editing off: the
        program ends by that signal, and the terminal is as it was before."""
        native_only(self, "the pause on a terminal is ours on Linux; Windows' is cmd.exe's")
        for stop in ("ctrl-c", signal.SIGTERM, signal.SIGHUP):
            self.stop_at_the_pause(stop, -(signal.SIGINT if stop == "ctrl-c" else stop))


class WindowsSharing(TribesFolder):
    """Another Windows process that has the file open, or its read-only attribute."""

    def setUp(self):
        if not HOLDER:
            self.skipTest("Windows file sharing: needs a Windows exe and --holder")
        super().setUp()
        with open(self.log, "wb") as f:
            f.write(b"old")

    def hold(self, share):
        holder = subprocess.Popen([WINE, HOLDER, "hold", "config\\QVSTimeLog.cs", share, "60"],
                                  cwd=self.folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), b"held")

    def expect_failed_open(self, after=0.0):
        """The failure path, no sooner than `after` seconds after the start.
        (When exactly the program gives up is the unit tests' to check: here
        a loaded machine may delay it.)"""
        started = time.monotonic()
        running = self.start()
        self.assertEqual(running.finish(START_TIMEOUT + after), 1)
        took = time.monotonic() - started
        self.assertGreaterEqual(took, after)
        self.assert_failure_path(running)
        with open(self.log, "rb") as f:
            self.assertEqual(f.read(), b"old")
        return took

    def test_a_holder_that_denies_writing_past_the_limit_stops_the_program(self):
        self.hold("read")
        took = self.expect_failed_open(after=BUSY_LIMIT)
        print(f"failure path {took:.1f} s after the start", file=sys.stderr)

    def test_a_reader_that_shares_writing_does_not_stop_the_rewrite(self):
        self.hold("readwrite")
        running = self.start()
        self.wait_for_report(running)
        self.wait_for_rewrites(3)
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertEqual(bytes(running.err), b"")

    def test_the_read_only_attribute_stops_the_open(self):
        if os.geteuid() == 0:
            self.skipTest("Wine keeps the read-only attribute as Unix permissions, "
                          "which do not stop root")
        status = subprocess.run([WINE, HOLDER, "readonly", "config\\QVSTimeLog.cs"],
                                cwd=self.folder, stdin=subprocess.DEVNULL,
                                capture_output=True).returncode
        self.assertEqual(status, 0)
        self.expect_failed_open()


class BusyFile(TribesFolder):
    """A game that executes the file over and over, each time holding it open
    for a moment without sharing writing: Horlo rides it out."""

    def setUp(self):
        if not HOLDER:
            self.skipTest("Windows file sharing: needs a Windows exe and --holder")
        super().setUp()

    def ride_out(self, rate):
        running = self.start()
        self.wait_for_report(running)
        reader = subprocess.Popen([WINE, HOLDER, "read", "config\\QVSTimeLog.cs", str(rate),
                                   str(READER_SECONDS)],
                                  cwd=self.folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (reader.poll() is None and reader.kill(), reader.wait(),
                                 reader.stdout.close()))
        self.assertEqual(reader.stdout.readline().strip(), b"reading")
        # The rewrites while the reader runs, and how old the file gets (the
        # time since it was last written: a figure, which a loaded machine
        # stretches, so it is reported, not judged).
        oldest = 0.0
        contents = set()
        while reader.poll() is None:
            try:
                oldest = max(oldest, time.time() - os.stat(self.log).st_mtime)
            except FileNotFoundError:
                pass
            data = self.read_log()
            if parse_time_log(data or b""):
                contents.add(data)
            time.sleep(0.02)
        counts = reader.stdout.read().decode().strip()
        at_end = time.time() - os.stat(self.log).st_mtime
        print(f"rate {rate or 'tight loop'}: {counts}; {len(contents)} rewrites seen; file at most "
              f"{oldest:.2f} s old, {at_end:.2f} s when the reader stopped", file=sys.stderr)
        self.assertIsNone(running.process.poll(), "the program ended")
        self.assertRegex(counts, r"^reads [1-9]\d* refused \d+$")
        # Rewritten all along (about once a second for the reader's 30 s),
        # and still after the reader.
        self.assertGreaterEqual(len(contents), 3)
        self.wait_for_rewrites(2)
        self.assertEqual(bytes(running.err), b"")

    def test_a_reader_a_hundred_times_a_second(self):
        self.ride_out(100)

    def test_a_reader_in_a_tight_loop(self):
        self.ride_out(0)


def read_pty_until(master, pattern, timeout):
    """What the terminal shows until `pattern` appears, without escape sequences."""
    seen = b""
    deadline = time.monotonic() + timeout
    while not pattern.search(ESCAPES.sub(b"", seen)) and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
    return ESCAPES.sub(b"", seen)


def main():
    global PROGRAM, WINE, EMULATOR, HOLDER
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--holder")
    ours, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(ours.program)
    WINE = ours.wine
    EMULATOR = shlex.split(ours.emulator)
    HOLDER = ours.holder and os.path.abspath(ours.holder)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
