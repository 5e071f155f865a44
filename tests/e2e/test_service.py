#!/usr/bin/env python3
"""The systemd unit started for real. systemd-nspawn boots this machine's own
Debian in a container, on an overlay of its root with the changes in a tmpfs;
the Debian package is installed there with dpkg, and instances of
horlo@.service are watched from outside (BootedUnit): one run as the account
that owns its Tribes folder (the documented drop-in), one as the unit's
dynamic user, one for a folder without config, and one whose system-call
filter denies the sleep. In a container of its own (PackageLife), an older
package is upgraded to this one, removed and purged, with an instance
running.

On another Debian release (OtherRelease, with --release SUITE), a root of
that release is made with mmdebstrap from Debian's archive, kept in
ROOT_CACHE (/var/cache/horlo/roots, or HORLO_ROOT_CACHE) so that a second
run downloads nothing, and booted the same way: the package installed, an
instance run as the drop-in's user, stopped, and the package removed and
purged.

    test_service.py --deb PATH [--release SUITE] [unittest options, such as a class name]

Needs root and systemd-nspawn (Debian: systemd-container), and mmdebstrap
for another release. Where the container cannot boot, the case is skipped
with the reason.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_root import release_root as make_release_root  # noqa: E402
from test_horlo import (BANNER, ERROR_LINE, REPORT, count_rewrites, parse_time_log,  # noqa: E402
                        read_file)

DEB = RELEASE = None
BOOT_TIMEOUT = 180
# Units of the machine's own that a container without a network of its own
# and with an identity of its own has no use for, and the container engines
# and binfmt handlers that the test command installs for the image's tests,
# which would otherwise start inside it too.
MASKED = ("systemd-firstboot.service", "systemd-networkd.service", "systemd-networkd.socket",
          "systemd-network-generator.service", "systemd-resolved.service", "networking.service",
          "docker.service", "docker.socket", "containerd.service", "podman.service",
          "podman.socket", "podman-restart.service", "podman-auto-update.service",
          "binfmt-support.service")
DROP_IN = "[Service]\nUser=tribes\n"
# The cgroup hierarchies that systemd uses: the unified one, and where the
# machine has cgroup v1 beside it, the named one it tracks units in.
CGROUP_ROOTS = ("/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup")
OWNED, DYNAMIC, MISSING, NO_SLEEP = "/srv/tribes", "/srv/open", "/srv/empty", "/srv/nosleep"
# A filter that denies what the program sleeps with, as a future C library's
# call outside the unit's list would be.
NO_SLEEP_DROP_IN = "[Service]\nUser=tribes\nSystemCallFilter=~nanosleep clock_nanosleep\n"
UNIT = "/lib/systemd/system/horlo@.service"


def instance(folder):
    """The unit's instance for a folder, as systemd-escape --path names it."""
    return f"horlo@{folder.strip('/').replace('/', '-')}.service"


class Container:
    """A root booted in a container, the machine's own unless `lower` names
    another, on an overlay whose changes go to a tmpfs; `close` shuts it
    down."""

    def __init__(self, lower="/"):
        self.top = tempfile.mkdtemp(prefix="horlo-nspawn-")
        self.root = os.path.join(self.top, "root")
        self.process = None
        self._mounted = []
        self._mount(["-t", "tmpfs", "horlo-nspawn", self.top])
        for folder in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.top, folder))
        self._mount(["-t", "overlay", "overlay", "-o",
                     f"lowerdir={lower},upperdir={self.top}/upper,workdir={self.top}/work", self.root])
        for unit in MASKED:
            link = self.path(f"/etc/systemd/system/{unit}")
            if not os.path.lexists(link):
                os.symlink("/dev/null", link)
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


def booted_container(lower="/"):
    """A booted Container, or the case skipped with the reason."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("booting a container takes root")
    if not shutil.which("systemd-nspawn"):
        raise unittest.SkipTest("no systemd-nspawn (Debian: systemd-container)")
    container = Container(lower)
    if not container.boot():
        with open(container.log, errors="replace") as f:
            said = f.read()
        container.close()
        raise unittest.SkipTest(f"systemd-nspawn could not boot the machine here:\n{said}")
    return container


def owned_folder(c, folder, drop_in):
    """A Tribes folder owned by the account tribes, and the instance's drop-in."""
    os.makedirs(c.path(f"{folder}/config"))
    c.run("chown", "-R", "tribes:tribes", folder)
    path = c.path(f"/etc/systemd/system/{instance(folder)}.d/user.conf")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write(drop_in)


def install_and_run_owned(c, deb):
    """Installs the package `deb` (a path inside the container), makes the
    account tribes and runs the instance for OWNED as that account, through
    the drop-in; the path of its file, as seen from outside."""
    c.run("dpkg", "--install", deb)
    c.run("useradd", "--system", "--no-create-home", "tribes")
    owned_folder(c, OWNED, DROP_IN)
    c.run("systemctl", "daemon-reload")
    c.run("systemctl", "enable", "--now", instance(OWNED))
    return c.path(f"{OWNED}/config/QVSTimeLog.cs")


class BootedUnit(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.container = booted_container()
        try:
            cls.install_and_enable(cls.container)
        except BaseException:
            cls.container.close()
            raise

    @staticmethod
    def install_and_enable(c):
        shutil.copy(DEB, c.path("/root/horlo.deb"))
        c.run("dpkg", "--install", "/root/horlo.deb")
        c.run("useradd", "--system", "--no-create-home", "tribes")
        owned_folder(c, OWNED, DROP_IN)
        owned_folder(c, NO_SLEEP, NO_SLEEP_DROP_IN)
        os.makedirs(c.path(f"{DYNAMIC}/config"))
        os.makedirs(c.path(MISSING))
        os.chmod(c.path(f"{DYNAMIC}/config"), 0o777)  # the dynamic user may write only there
        c.run("systemctl", "daemon-reload")
        c.run("systemctl", "enable", *(instance(f) for f in (OWNED, DYNAMIC, MISSING, NO_SLEEP)))
        c.run("systemctl", "start", instance(OWNED), instance(DYNAMIC))
        # These two end within milliseconds by design. Whether their first
        # start job still succeeds depends on whether systemd has finished it
        # by then, which a busy machine decides by chance; the case asserts
        # how each ends, restarts and is left failed, so the start is only
        # queued here.
        c.run("systemctl", "start", "--no-block", instance(MISSING), instance(NO_SLEEP))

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
        self.assertEqual(len(users), 2, users)  # by uid: the instance without a sleep is tribes too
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

        # A call that the filter denies ends the program at once, loudly,
        # and the start limit leaves the unit failed: no spin.
        denied = instance(NO_SLEEP)
        state = wait_for(lambda: c.show(denied, "ActiveState")["ActiveState"] == "failed", 180, 1)
        self.assertTrue(state, c.show(denied, "ActiveState", "Result", "NRestarts"))
        self.assertEqual(c.show(denied, "Result", "NRestarts"), {"Result": "signal", "NRestarts": "5"})
        self.assertIn(b"status=31/SYS", self.journal(NO_SLEEP))
        self.assertIsNotNone(parse_time_log(self.read_log(NO_SLEEP)), self.read_log(NO_SLEEP))

        # A stop leaves the file whole.
        c.run("systemctl", "stop", instance(OWNED))
        self.assertEqual(c.show(instance(OWNED), "ActiveState")["ActiveState"], "inactive")
        self.assertIsNotNone(parse_time_log(self.read_log(OWNED)), self.read_log(OWNED))


def older_package(deb, folder):
    """This package as an older release would have been: a lower version, no
    maintainer scripts (1.2.0 had none), and a unit file of its own."""
    tree = os.path.join(folder, "tree")
    subprocess.run(["dpkg-deb", "--raw-extract", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        fields = f.read()
    version = re.search(r"^Version: (.*)$", fields, re.M)[1]
    with open(control, "w") as f:
        f.write(fields.replace(f"Version: {version}", f"Version: {version}~older"))
    for script in ("postinst", "prerm", "postrm"):
        os.remove(os.path.join(tree, "DEBIAN", script))
    with open(os.path.join(tree, UNIT.lstrip("/")), "a") as f:
        f.write("# the older package's unit\n")
    md5sums = subprocess.run(["md5sum", *sorted(os.path.relpath(os.path.join(d, n), tree)
                                                for d, _, names in os.walk(tree)
                                                if not d.startswith(os.path.join(tree, "DEBIAN"))
                                                for n in names)],
                             cwd=tree, check=True, capture_output=True, text=True).stdout
    with open(os.path.join(tree, "DEBIAN", "md5sums"), "w") as f:
        f.write(md5sums)
    older = os.path.join(folder, "horlo-older.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, older], check=True,
                   stdout=subprocess.DEVNULL)
    return older


class PackageLife(unittest.TestCase):
    """Install, upgrade, removal and purge, as an admin's machine sees them."""

    def setUp(self):
        self.container = booted_container()
        self.addCleanup(self.container.close)
        # Images made for building (this machine's may be one) forbid
        # maintainer scripts to start or stop services with a policy-rc.d,
        # which the scripts honour; a booted server has none.
        policy = self.container.path("/usr/sbin/policy-rc.d")
        if os.path.lexists(policy):
            os.remove(policy)

    def running(self):
        """The instance's main process and when it started."""
        shown = self.container.show(instance(OWNED), "MainPID", "ExecMainStartTimestampMonotonic",
                                    "ActiveState")
        return shown["ActiveState"], int(shown["MainPID"]), int(shown["ExecMainStartTimestampMonotonic"])

    def test_an_upgrade_restarts_the_instance_and_a_purge_leaves_nothing(self):
        c = self.container
        work = tempfile.mkdtemp(prefix="horlo-older-")
        self.addCleanup(shutil.rmtree, work, True)
        shutil.copy(older_package(DEB, work), c.path("/root/horlo-older.deb"))
        shutil.copy(DEB, c.path("/root/horlo.deb"))
        log = install_and_run_owned(c, "/root/horlo-older.deb")
        self.assertEqual(count_rewrites(log, 2), 2, "the older package's instance does not run")
        state, old_pid, old_start = self.running()
        self.assertEqual(state, "active")

        # The upgrade: systemd reloaded, the running instance restarted on
        # the new program and the new unit file.
        c.run("dpkg", "--install", "/root/horlo.deb")
        state, new_pid, new_start = self.running()
        self.assertEqual(state, "active")
        self.assertNotEqual(new_pid, old_pid)
        self.assertGreater(new_start, old_start)
        shown = c.show(instance(OWNED), "NeedDaemonReload", "FragmentPath")
        self.assertEqual(shown, {"NeedDaemonReload": "no", "FragmentPath": UNIT})
        with open(c.path(UNIT), "rb") as installed:
            unit = installed.read()
        self.assertNotIn(b"the older package's unit", unit)
        self.assertEqual(c.run("readlink", f"/proc/{new_pid}/exe").strip(), "/usr/bin/horlo")
        self.assertEqual(count_rewrites(log, 2), 2, "the upgraded instance does not run")

        # The removal: the instance stopped first, the unit gone.
        c.run("dpkg", "--remove", "horlo")
        self.assertEqual(c.run("pgrep", "-x", "horlo", check=False), "")
        self.assertEqual(c.show(instance(OWNED), "LoadState", "ActiveState"),
                         {"LoadState": "not-found", "ActiveState": "inactive"})
        self.assertFalse(os.path.exists(c.path(UNIT)))

        # The purge: nothing of the package left, its enablement forgotten.
        wants = f"/etc/systemd/system/multi-user.target.wants/{instance(OWNED)}"
        self.assertTrue(os.path.islink(c.path(wants)), "enable made no link")
        c.run("dpkg", "--purge", "horlo")
        self.assertFalse(os.path.lexists(c.path(wants)))
        status = c.run("dpkg-query", "--show", "--showformat=${db:Status-Abbrev}", "horlo",
                       check=False)
        self.assertIn(status.strip(), ("", "un"))
        for path in ("/usr/bin/horlo", "/usr/share/doc/horlo", "/usr/share/man/man1/horlo.1.gz"):
            self.assertFalse(os.path.lexists(c.path(path)), path)


def release_root(suite):
    """A root of the Debian release `suite` with systemd as its init."""
    return make_release_root(suite, None, ("systemd-sysv", "procps"))


# What each release's systemd does not know of the unit, and says so in the
# journal ("Unknown key name"): documented in docs/linux-server.md.
UNKNOWN_TO = {"bullseye": {"PrivateIPC"}, "trixie": set()}


class OtherRelease(unittest.TestCase):
    """The package on another Debian release, booted: Debian 11, the oldest
    glibc (2.31) and systemd (247) that the suite can boot, or Debian 13."""

    def setUp(self):
        if not RELEASE:
            self.skipTest("no --release given")
        self.container = booted_container(release_root(RELEASE))
        self.addCleanup(self.container.close)

    def test_installed_run_as_the_drop_ins_user_stopped_removed_and_purged(self):
        c = self.container
        print(c.run("sh", "-c", "cat /etc/debian_version; systemctl --version | head -1; "
                                "ldd --version | head -1"), file=sys.stderr)
        shutil.copy(DEB, c.path("/root/horlo.deb"))
        log = install_and_run_owned(c, "/root/horlo.deb")
        self.assertEqual(count_rewrites(log, 3), 3, c.run("systemctl", "status", instance(OWNED),
                                                          check=False))
        self.assertEqual(int(c.run("stat", "-c", "%u", f"{OWNED}/config/QVSTimeLog.cs")),
                         int(c.run("id", "-u", "tribes")))
        journal = wait_for(lambda: REPORT.search(self.journal()) and self.journal(), 60)
        self.assertTrue(journal, self.journal())
        for line in BANNER:
            self.assertIn(line, journal)
        # What this systemd ignores of the unit, as it says at the load.
        said = c.run("journalctl", "--boot", "--no-pager", "--output=cat").encode()
        unknown = set(re.findall(rb"horlo@\.service:\d+: Unknown (?:key name|lvalue) '(\w+)'",
                                 said))
        warned = [line for line in said.splitlines() if b"horlo@.service:" in line]
        print(f"{RELEASE}: what its systemd said of the unit:\n  " +
              "\n  ".join(line.decode(errors="replace") for line in warned), file=sys.stderr)
        self.assertEqual({name.decode() for name in unknown}, UNKNOWN_TO[RELEASE])

        c.run("systemctl", "stop", instance(OWNED))
        self.assertIsNotNone(parse_time_log(read_file(log) or b""), read_file(log))
        c.run("dpkg", "--purge", "horlo")
        for path in ("/usr/bin/horlo", "/usr/bin/horlo-check", "/usr/bin/tribes-with-horlo", UNIT,
                     "/usr/share/doc/horlo"):
            self.assertFalse(os.path.lexists(c.path(path)), path)

    def journal(self):
        return self.container.run("journalctl", "--unit", instance(OWNED), "--output=cat",
                                  "--no-pager").encode()


def main():
    global DEB, RELEASE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--release")
    ours, rest = parser.parse_known_args()
    DEB = os.path.abspath(ours.deb)
    RELEASE = ours.release
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
