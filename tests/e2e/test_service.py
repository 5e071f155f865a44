#!/usr/bin/env python3
"""The systemd unit started for real. systemd-nspawn boots this machine's own
Debian in a container, on an overlay of its root with the changes in a tmpfs;
the Debian package is installed there with dpkg, and three instances of
horlo@.service are watched from outside: one run as the account that owns
its Tribes folder (the documented drop-in), one as the unit's dynamic user,
and one for a folder without config.

    test_service.py --deb PATH [unittest options]

Needs root and systemd-nspawn (Debian: systemd-container). Where the
container cannot boot, the case is skipped with the reason.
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
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_horlo import (BANNER, ERROR_LINE, REPORT, count_rewrites, parse_time_log,  # noqa: E402
                        read_file)

DEB = None
BOOT_TIMEOUT = 180
# Units of the machine's own that a container without a network of its own
# and with an identity of its own has no use for.
MASKED = ("systemd-firstboot.service", "systemd-networkd.service", "systemd-networkd.socket",
          "systemd-network-generator.service", "systemd-resolved.service", "networking.service")
DROP_IN = "[Service]\nUser=tribes\n"
# The cgroup hierarchies that systemd uses: the unified one, and where the
# machine has cgroup v1 beside it, the named one it tracks units in.
CGROUP_ROOTS = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup")
OWNED, DYNAMIC, MISSING = "/srv/tribes", "/srv/open", "/srv/empty"


def instance(folder):
    """The unit's instance for a folder, as systemd-escape --path names it."""
    return f"horlo@{folder.strip('/').replace('/', '-')}.service"


class Container:
    """The machine's root booted in a container; `close` shuts it down."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="horlo-nspawn-")
        self.root = os.path.join(self.top, "root")
        self.process = None
        self._mounted = []
        self._mount(["-t", "tmpfs", "horlo-nspawn", self.top])
        for folder in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.top, folder))
        self._mount(["-t", "overlay", "overlay", "-o",
                     f"lowerdir=/,upperdir={self.top}/upper,workdir={self.top}/work", self.root])
        for unit in MASKED:
            os.symlink("/dev/null", self.path(f"/etc/systemd/system/{unit}"))
        with open(self.path("/etc/machine-id"), "w") as f:
            f.write(uuid.uuid4().hex + "\n")
        self.log = os.path.join(tempfile.gettempdir(), f"horlo-nspawn-{os.getpid()}.log")
        # No scope of its own and no registration: nothing here needs the
        # host's systemd, which may not run. So nspawn keeps the cgroup it
        # is started in, and puts the container below it: a cgroup of its
        # own, so that containers booted side by side do not share one.
        self.cgroups = [os.path.join(root, f"horlo-nspawn-{os.getpid()}") for root in CGROUP_ROOTS
                        if os.path.exists(os.path.join(root, "cgroup.procs"))]
        for cgroup in self.cgroups:
            os.makedirs(cgroup, exist_ok=True)

        def join_cgroups():
            for cgroup in self.cgroups:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                ["systemd-nspawn", "--quiet", "--directory", self.root, "--boot",
                 "--register=no", "--keep-unit", "--link-journal=no",
                 f"--machine=horlo-{os.getpid()}", "--console=pipe"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=join_cgroups)
        self.leader = None

    def boot(self):
        """Waits for the container to come up; False if it did not."""
        self.leader = self._wait_for_leader()
        return self.leader is not None

    def _mount(self, args):
        subprocess.run(["mount", *args], check=True)
        self._mounted.append(args[-1])

    def _wait_for_leader(self):
        """The container's init, once it says the system is up; None if it
        never did."""
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline and self.process.poll() is None:
            for task in os.listdir(f"/proc/{self.process.pid}/task"):
                with open(f"/proc/{self.process.pid}/task/{task}/children") as f:
                    for pid in f.read().split():
                        try:
                            state = subprocess.run(
                                ["nsenter", "-t", pid, "-a", "systemctl", "is-system-running",
                                 "--wait"], capture_output=True, text=True,
                                timeout=max(deadline - time.monotonic(), 1)).stdout.strip()
                        except subprocess.TimeoutExpired:
                            return None
                        if state in ("running", "degraded"):
                            return pid
            time.sleep(0.2)
        return None

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def run(self, *args, check=True):
        """A command in the container's namespaces; its standard output."""
        result = subprocess.run(["nsenter", "-t", self.leader, "-a", *args],
                                capture_output=True, text=True, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(args)}: {result.returncode}\n{result.stdout}{result.stderr}")
        return result.stdout

    def show(self, unit, *properties):
        out = self.run("systemctl", "show", unit, *(f"--property={p}" for p in properties))
        return dict(line.split("=", 1) for line in out.splitlines())

    def close(self):
        if self.process and self.process.poll() is None:
            # nspawn shuts the container down in order on SIGTERM.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(120)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        for target in reversed(self._mounted):
            subprocess.run(["umount", "--lazy", target], check=False)
        shutil.rmtree(self.top, ignore_errors=True)
        for cgroup in self.cgroups:
            for folder, _, _ in sorted(os.walk(cgroup), reverse=True):
                try:
                    os.rmdir(folder)
                except OSError:
                    pass


def wait_for(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class BootedUnit(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("booting a container takes root")
        if not shutil.which("systemd-nspawn"):
            raise unittest.SkipTest("no systemd-nspawn (Debian: systemd-container)")
        cls.container = Container()
        try:
            if not cls.container.boot():
                with open(cls.container.log, errors="replace") as f:
                    said = f.read()
                raise unittest.SkipTest(f"systemd-nspawn could not boot the machine here:\n{said}")
            cls.install_and_enable(cls.container)
        except BaseException:
            cls.container.close()
            raise

    @staticmethod
    def install_and_enable(c):
        shutil.copy(DEB, c.path("/root/horlo.deb"))
        c.run("dpkg", "--install", "/root/horlo.deb")
        c.run("useradd", "--system", "--no-create-home", "tribes")
        for folder in (OWNED, DYNAMIC):
            os.makedirs(c.path(f"{folder}/config"))
        os.makedirs(c.path(MISSING))
        c.run("chown", "-R", "tribes:tribes", OWNED)
        os.chmod(c.path(f"{DYNAMIC}/config"), 0o777)  # the dynamic user may write only there
        drop_in = c.path(f"/etc/systemd/system/{instance(OWNED)}.d/user.conf")
        os.makedirs(os.path.dirname(drop_in))
        with open(drop_in, "w") as f:
            f.write(DROP_IN)
        c.run("systemctl", "daemon-reload")
        c.run("systemctl", "enable", "--now", *(instance(f) for f in (OWNED, DYNAMIC, MISSING)))

    @classmethod
    def tearDownClass(cls):
        cls.container.close()

    def log_of(self, folder):
        return self.container.path(f"{folder}/config/QVSTimeLog.cs")

    def read_log(self, folder):
        return read_file(self.log_of(folder)) or b""

    def journal(self, folder):
        return self.container.run("journalctl", "--unit", instance(folder), "--output=cat",
                                  "--no-pager").encode()

    def test_the_unit_as_installed(self):
        c = self.container
        for folder in (OWNED, DYNAMIC):
            with self.subTest(folder):
                self.assertEqual(c.show(instance(folder), "ActiveState")["ActiveState"], "active")
                self.assertEqual(count_rewrites(self.log_of(folder), 3), 3,
                                 f"{folder}: the file is not kept fresh")
                # The banner and the start report, as the program prints them.
                journal = wait_for(lambda: REPORT.search(self.journal(folder)) and self.journal(folder),
                                   60)
                self.assertTrue(journal, self.journal(folder))
                for line in BANNER:
                    self.assertIn(line, journal)

        # Nobody root: the owner of the folder, and a user made up for the unit.
        users = {}
        for line in c.run("ps", "-o", "uid=,args=", "-C", "horlo").splitlines():
            uid, _ = line.split(None, 1)
            users[int(uid)] = line
        tribes = int(c.run("id", "-u", "tribes"))
        self.assertEqual(len(users), 2, users)
        self.assertNotIn(0, users)
        self.assertIn(tribes, users)
        self.assertTrue(any(61184 <= uid <= 65519 for uid in users), users)

        # A folder without config: the failed open, restarted after
        # RestartSec until five starts within the interval, then left failed.
        failing = instance(MISSING)
        state = wait_for(lambda: c.show(failing, "ActiveState")["ActiveState"] == "failed", 180, 1)
        self.assertTrue(state, c.show(failing, "ActiveState", "Result", "NRestarts"))
        # Five runs, each ending in the error line (which the journal may
        # take in a moment after the unit failed); the restart after the
        # fifth is the one the start limit refuses.
        wait_for(lambda: self.journal(MISSING).count(ERROR_LINE) >= 5, 60)
        self.assertEqual(self.journal(MISSING).count(ERROR_LINE), 5, self.journal(MISSING))
        shown = c.show(failing, "Result", "NRestarts")
        self.assertEqual(shown, {"Result": "exit-code", "NRestarts": "5"})
        self.assertFalse(os.path.exists(self.container.path(f"{MISSING}/config")))

        # A stop leaves the file whole.
        c.run("systemctl", "stop", instance(OWNED))
        self.assertEqual(c.show(instance(OWNED), "ActiveState")["ActiveState"], "inactive")
        self.assertIsNotNone(parse_time_log(self.read_log(OWNED)), self.read_log(OWNED))


def main():
    global DEB
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--deb", required=True)
    ours, rest = parser.parse_known_args()
    DEB = os.path.abspath(ours.deb)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
