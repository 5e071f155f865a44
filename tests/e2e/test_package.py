#!/usr/bin/env python3
"""Tests of the Debian package and what it installs, as Debian's own tools
judge them: lintian, dpkg into a throwaway root, man --warnings, and
systemd-analyze on the unit as installed.

    test_package.py --deb PATH [--emulator COMMAND] [unittest options, such as a class name]

With --emulator (such as "qemu-arm-static -L /usr/arm-linux-gnueabihf") the
package is for another processor: its program runs under that command, and
its system calls are qemu's -strace of the emulated program.
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_horlo import count_rewrites  # noqa: E402

DEB = None
EMULATOR = []
INSTANCE = "horlo@srv-tribes.service"  # systemd-escape --path /srv/tribes
EXPOSURE_LIMIT = 1.0


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


class Lintian(unittest.TestCase):

    def test_no_error_and_no_warning(self):
        result = run("lintian", "--fail-on", "error,warning", "--display-info", DEB)
        print(result.stdout, result.stderr, file=sys.stderr)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")


class Installed(unittest.TestCase):
    """The package installed into a dpkg root of its own."""

    EXPECTED = {
        "/usr/bin/horlo": 0o755,
        "/usr/bin/horlo-check": 0o755,
        "/usr/bin/tribes-with-horlo": 0o755,
        "/lib/systemd/system/horlo@.service": 0o644,
        "/usr/share/man/man1/horlo.1.gz": 0o644,
        "/usr/share/man/man1/horlo-check.1.gz": 0o777,  # links to horlo.1.gz
        "/usr/share/man/man1/tribes-with-horlo.1.gz": 0o777,
        "/usr/share/doc/horlo/copyright": 0o644,
        "/usr/share/doc/horlo/NOTICES": 0o644,
        "/usr/share/doc/horlo/changelog.gz": 0o644,
        "/usr/share/lintian/overrides/horlo": 0o644,
    }
    PROGRAMS = ("/usr/bin/horlo", "/usr/bin/horlo-check")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="horlo-dpkg-root-")
        self.addCleanup(shutil.rmtree, self.root, True)
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
            os.makedirs(os.path.join(self.root, folder))
        open(os.path.join(self.root, "var/lib/dpkg/status"), "w").close()
        # A package for another processor: that dpkg root is told it may
        # hold one.
        with open(os.path.join(self.root, "var/lib/dpkg/arch"), "w") as f:
            machine = run("dpkg", "--print-architecture").stdout.strip()
            f.write("".join(f"{arch}\n" for arch in dict.fromkeys((machine, deb_field("Architecture")))))
        self.dpkg("--install", DEB)

    def dpkg(self, *args):
        # libc6 lives in the real system, not in this root.
        result = run("dpkg", f"--root={self.root}", "--force-depends", "--force-script-chrootless",
                     "--force-not-root", *args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def path(self, installed):
        return os.path.join(self.root, installed.lstrip("/"))

    def test_files_then_purge_leaves_nothing(self):
        listed = set(self.dpkg("--listfiles", "horlo").split())
        for installed, mode in self.EXPECTED.items():
            self.assertIn(installed, listed)
            self.assertEqual(os.lstat(self.path(installed)).st_mode & 0o7777, mode, installed)
        files = {"/" + os.path.relpath(os.path.join(folder, name), self.root)
                 for folder, _, names in os.walk(self.root) for name in names}
        self.assertEqual({f for f in files if not f.startswith("/var/lib/dpkg/")},
                         set(self.EXPECTED))
        print("files: " + " ".join(sorted(listed)), file=sys.stderr)

        self.dpkg("--purge", "horlo")
        left = [os.path.join(folder, name) for folder, _, names in os.walk(self.root)
                for name in names if not os.path.join(folder, name).startswith(
                    self.path("/var/lib/dpkg/"))]
        self.assertEqual(left, [])
        left_folders = [folder for folder, dirs, names in os.walk(self.root)
                        if folder != self.root and not folder.startswith(self.path("/var"))]
        self.assertEqual(left_folders, [])
        self.assertNotIn("horlo", self.dpkg("--get-selections"))

    def test_the_programs_are_static_and_need_nothing_of_the_system(self):
        """Static, as file(1) judges: they run on every glibc, Debian 11's
        2.31 and Ubuntu 20.04's too, and the package depends on nothing."""
        for program in self.PROGRAMS:
            described = run("file", "--brief", self.path(program)).stdout
            self.assertRegex(described, r"\bELF\b.*\bstatically linked\b", program)
        self.assertEqual(deb_field("Depends"), "")
        self.assertEqual(deb_field("Pre-Depends"), "")

    def test_the_manual_page_renders_without_a_warning(self):
        result = run("man", "--warnings", "-l", self.path("/usr/share/man/man1/horlo.1.gz"),
                     env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS", "ENVIRONMENT",
                        "SERVICE", "SEE ALSO"):
            self.assertRegex(result.stdout, rf"(?m)^{section}$")

    def with_systemds_own_units(self):
        # The unit's default dependencies (sysinit.target and the rest) come
        # from the real system.
        units = self.path("/usr/lib/systemd/system")
        os.makedirs(units)
        for unit in glob.glob("/lib/systemd/system/*.target"):
            shutil.copy(unit, units)

    def test_the_unit_verifies_clean(self):
        self.with_systemds_own_units()
        result = run("systemd-analyze", "verify", f"--root={self.root}", INSTANCE,
                     env=dict(os.environ, MANPATH=self.path("/usr/share/man")))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_the_unit_is_safe(self):
        result = run("systemd-analyze", "security", "--offline=true", f"--root={self.root}",
                     "--no-pager", INSTANCE)
        self.assertEqual(result.returncode, 0, result.stderr)
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", result.stdout)
        self.assertIsNotNone(level, result.stdout)
        remaining = [line.strip() for line in result.stdout.splitlines() if "✗" in line]
        print(f"exposure {level.group(1)} {level.group(2)}; remaining:\n  " + "\n  ".join(remaining),
              file=sys.stderr)
        self.assertLessEqual(float(level.group(1)), EXPOSURE_LIMIT)

    def unit_settings(self, key):
        with open(self.path("/lib/systemd/system/horlo@.service")) as f:
            return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]

    def test_everything_the_program_calls_passes_the_units_system_call_filter(self):
        allowed, denied = set(), set()
        for entry in self.unit_settings("SystemCallFilter"):
            into = denied if entry.startswith("~") else allowed
            for name in entry.lstrip("~").split():
                into |= expand_syscall_group(name)
        permitted = allowed - denied
        self.assertIn("openat", permitted)

        # Two runs, each through its start and a few cycles, then each of the
        # two ways Horlo ends: the failure path, and a stop (systemctl stop).
        called = self.traced_run(self.fail_open, 1) | \
            self.traced_run(self.stop, -signal.SIGTERM)
        print("system calls: " + " ".join(sorted(called)), file=sys.stderr)
        self.assertIn("write", called)
        self.assertEqual(called - permitted, set())

    @staticmethod
    def fail_open(process, folder):
        """config moved away in one step, so that no new file can stop its
        removal."""
        os.rename(os.path.join(folder, "config"), os.path.join(folder, "gone"))

    @staticmethod
    def stop(process, folder):
        """SIGTERM to the program: strace's child, or qemu itself, which runs
        the program in its own process."""
        pid = process.pid
        if not EMULATOR:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                pid = int(f.read().split()[0])
        os.kill(pid, signal.SIGTERM)

    def traced_run(self, end, status):
        """The system calls of the installed program, traced through its
        start and three cycles and then `end(process, folder)`, after which
        it must end with `status`."""
        folder = tempfile.mkdtemp(prefix="horlo-syscalls-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(os.path.join(folder, "config"))
        trace = os.path.join(folder, "trace")
        tracer = [*EMULATOR, "-strace", "-D", trace] if EMULATOR else ["strace", "-f", "-qq", "-o", trace]
        process = subprocess.Popen([*tracer, self.path("/usr/bin/horlo")], cwd=folder,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertEqual(count_rewrites(os.path.join(folder, "config", "QVSTimeLog.cs"), 3), 3,
                         "the program did not cycle while traced")
        end(process, folder)
        self.assertEqual(process.wait(60), status)
        return traced_system_calls(trace)


def deb_field(name):
    return run("dpkg-deb", "--field", DEB, name).stdout.strip()


def traced_system_calls(trace):
    """The names of the system calls in a trace of strace -f or qemu's
    -strace; qemu names some by number alone ("Unknown syscall 398"), which
    the kernel headers of the emulated processor name."""
    called = set()
    numbers = {}
    with open(trace) as f:
        for line in f:
            named = re.match(r"\d+\s+(\w+)\(", line)
            unnamed = re.match(r"\d+\s+Unknown syscall (\d+)", line)
            if named:
                called.add(named.group(1))
            elif unnamed:
                numbers = numbers or system_call_numbers()
                called.add(numbers[int(unnamed.group(1))])
    return called


def system_call_numbers():
    """{number: name} from the emulated processor's kernel headers, in the C
    library folder that the emulator's -L names."""
    headers = os.path.join(EMULATOR[EMULATOR.index("-L") + 1], "include")
    define = re.compile(r"#define __NR_(\w+)\s+\(?(?:__NR_SYSCALL_BASE\s*\+\s*)?(\d+)\)?\s*$",
                        re.MULTILINE)
    numbers = {}
    for header in glob.glob(os.path.join(headers, "asm", "unistd*.h")) + \
            glob.glob(os.path.join(headers, "asm-generic", "unistd.h")):
        with open(header) as f:
            for name, number in define.findall(f.read()):
                numbers.setdefault(int(number), name)
    return numbers


def expand_syscall_group(name):
    """The system calls a SystemCallFilter= entry stands for."""
    if not name.startswith("@"):
        return {name}
    listed = run("systemd-analyze", "syscall-filter", name).stdout.splitlines()[1:]
    calls = set()
    for line in listed:
        line = line.strip()
        if line and not line.startswith("#"):
            calls |= expand_syscall_group(line)
    return calls


def main():
    global DEB, EMULATOR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--emulator", default="")
    ours, rest = parser.parse_known_args()
    DEB = os.path.abspath(ours.deb)
    EMULATOR = shlex.split(ours.emulator)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
