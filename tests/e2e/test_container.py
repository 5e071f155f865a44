#!/usr/bin/env python3
"""The release's container image under a real engine, as an admin runs it:
the archive from the release packages loaded into Podman (with storage of
the test's own) or into Docker (a daemon of the test's own, in a mount and
network namespace of its own), and run on throwaway Tribes folders.

    test_container.py --image ARCHIVE --engine podman|docker [--arch ARCH]
                      [--stand-in PROGRAM] [--release SUITE]
                      [unittest options, such as a class name]

With --arch (arm64, arm) the image is for another processor: the engine
runs it through qemu's binfmt handlers, and only the cases that show it
works (ForeignImage) apply. --stand-in is the static helper that stands in
for the game beside Horlo, for the compose file (Docker) and the
Kubernetes pod (Podman). With --release (trixie), the engines and the
compose tools are that Debian release's: the test runs again inside a root
of it (release_root.py), with a daemon of its own as here. Needs root;
where an engine or a tool is not installed, its cases are skipped with the
reason.
"""

import argparse
import calendar
import json
import os
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_root import run_in_release  # noqa: E402
from test_horlo import (ERROR_LINE, PROMPT, REPORT, SETUP_NOTICE, WHOLE_LOG,  # noqa: E402
                        count_rewrites, parse_time_log, read_file, read_pty_until, shown_as_utc,
                        wait_until)

IMAGE = ENGINE = ARCH = STAND_IN = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TAG = None  # the name that loading the archive gives, such as horlo:1.6.0-amd64
OWNER = 4242  # the Tribes folder's owner: an account of the host's, not root
TIMEOUT = 60.0
ENGINE_STOP_TIMEOUT = 10  # what podman and docker wait before they kill
CAP_SYS_RESOURCE = 24
# Linux's cgroup v1 hierarchies with a v2 one beside them, which crun refuses.
HYBRID_UNIFIED = "/sys/fs/cgroup/unified"
DOCKER = "/usr/bin/docker"  # Debian's client: an older one may come first on PATH


def has_capability(number):
    with open("/proc/self/status") as f:
        effective = re.search(r"^CapEff:\s*([0-9a-f]+)$", f.read(), re.M)[1]
    return bool(int(effective, 16) >> number & 1)


def hybrid_cgroups():
    return os.path.ismount(HYBRID_UNIFIED)


class Engine:
    """A container engine's client: `command` with its global options, run
    in `env`."""

    name = command = env = None

    def __call__(self, *args, check=True, timeout=120):
        result = subprocess.run([*self.command, *args], env=self.env, capture_output=True,
                                text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise AssertionError(f"{self.name} {' '.join(args)}: {result.returncode}\n"
                                 f"{result.stdout}{result.stderr}")
        return result

    def close(self):
        pass


class Podman(Engine):
    """podman with storage of its own below `work`, and only where this
    machine needs them: cgroups made by podman itself when no systemd runs,
    and limits for the container no higher than this process may set."""

    name = "podman"

    def __init__(self, work):
        if not shutil.which("podman"):
            raise unittest.SkipTest("no podman (Debian: podman)")
        self.command = ["podman", "--root", f"{work}/root", "--runroot", f"{work}/runroot",
                        "--tmpdir", f"{work}/tmp", "--events-backend=file"]
        self.env = dict(os.environ)
        if not os.path.isdir("/run/systemd/system"):
            self.command.append("--cgroup-manager=cgroupfs")
        if not has_capability(CAP_SYS_RESOURCE):
            # A root container gets podman's own, higher limits on files and
            # processes, which only CAP_SYS_RESOURCE may raise to.
            limits = [min(resource.getrlimit(which)[0], 1024)
                      for which in (resource.RLIMIT_NOFILE, resource.RLIMIT_NPROC)]
            conf = os.path.join(work, "containers.conf")
            with open(conf, "w") as f:
                f.write(f'[containers]\ndefault_ulimits = ["nofile={limits[0]}:{limits[0]}", '
                        f'"nproc={limits[1]}:{limits[1]}"]\n')
            self.env["CONTAINERS_CONF"] = conf


class Docker(Engine):
    """Debian's dockerd as a daemon of the test's own: its state below
    `work`, in a mount and network namespace of its own (or, without
    `own_network`, in the test's), with no bridge and no firewall rules, so
    that nothing of it touches the host's network."""

    name = "docker"

    def __init__(self, work, own_network=True):
        if not (os.path.exists(DOCKER) and shutil.which("dockerd")):
            raise unittest.SkipTest("no Docker (Debian: docker.io)")
        socket = f"{work}/docker.sock"
        config = f"{work}/daemon.json"
        with open(config, "w") as f:
            json.dump({"deprecated-key-path": f"{work}/key.json"}, f)
        self.command = [DOCKER, "-H", f"unix://{socket}"]
        self.env = dict(os.environ, DOCKER_CONFIG=f"{work}/client", DOCKER_HOST=f"unix://{socket}")
        self.log = open(f"{work}/dockerd.log", "wb")
        self.daemon = subprocess.Popen(
            ["unshare", "--mount", *(["--net"] if own_network else []), "--propagation", "private",
             "dockerd", "--data-root", f"{work}/data", "--exec-root", f"{work}/exec",
             "-H", f"unix://{socket}", "--pidfile", f"{work}/dockerd.pid", "--iptables=false",
             "--ip6tables=false", "--bridge=none", "--config-file", config],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.daemon.poll() is not None or
                          self("version", check=False, timeout=30).returncode == 0, TIMEOUT) \
                or self.daemon.poll() is not None:
            self.close()
            with open(f"{work}/dockerd.log", errors="replace") as f:
                raise AssertionError(f"dockerd did not start:\n{f.read()[-3000:]}")

    def close(self):
        if self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)  # unshare has become dockerd
            try:
                self.daemon.wait(60)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.log.close()
        # The cgroups the daemon made for its containers, emptied now.
        for root in os.listdir("/sys/fs/cgroup"):
            folder = os.path.join("/sys/fs/cgroup", root, "docker")
            for below, _, _ in sorted(os.walk(folder), reverse=True):
                try:
                    os.rmdir(below)
                except OSError:
                    pass


ENGINES = {"podman": Podman, "docker": Docker}


def without_hybrid_cgroups(engine):
    """crun refuses hybrid cgroups: for podman, this test program runs again
    in a mount namespace of its own, without the v2 hierarchy. Called first
    thing in main."""
    if engine == "podman" and hybrid_cgroups() and os.geteuid() == 0:
        if not os.environ.get("HORLO_OWN_MOUNTS"):
            os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private",
                                   sys.executable, *sys.argv],
                       dict(os.environ, HORLO_OWN_MOUNTS="1"))
        subprocess.run(["umount", HYBRID_UNIFIED], check=True)


def release_tag():
    """The name that loading the archive gives its image, from the
    archive's name: horlo-1.6.0-container-amd64.tar gives horlo:1.6.0-amd64."""
    version, architecture = re.match(r"horlo-(.+)-container-(.+)\.tar$",
                                     os.path.basename(IMAGE)).groups()
    return f"horlo:{version}-{architecture}"


def loaded_engine(test_class):
    """The engine with the archive loaded; the class skipped if it cannot run."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("the engine's own storage and daemon take root here")
    work = tempfile.mkdtemp(prefix=f"horlo-{ENGINE}-")
    test_class.addClassCleanup(shutil.rmtree, work, True)
    engine = ENGINES[ENGINE](work)
    test_class.addClassCleanup(engine.close)
    said = engine("version", "--format", "{{.Server.Version}}", check=False).stdout.strip()
    print(f"{engine.name} {said}", file=sys.stderr)
    loaded = engine("load", "-i", IMAGE).stdout
    global TAG
    TAG = re.search(r"Loaded image(?:\(s\))?: (?:docker\.io/library/)?(\S+)", loaded)[1]
    if TAG != release_tag():  # the name that the compose and pod files give it
        raise AssertionError(f"loading {IMAGE} gave {TAG}, not {release_tag()}: {loaded}")
    return engine


class OnEngine(unittest.TestCase):
    """Each test gets throwaway Tribes folders owned by OWNER."""

    @classmethod
    def setUpClass(cls):
        cls.engine = loaded_engine(cls)

    def tribes_folder(self, with_config=True):
        folder = tempfile.mkdtemp(prefix="horlo-tribes-")
        self.addCleanup(shutil.rmtree, folder, True)
        if with_config:
            os.mkdir(os.path.join(folder, "config"))
        for path in (folder, os.path.join(folder, "config")):
            if os.path.exists(path):
                os.chown(path, OWNER, OWNER)
        return folder

    def options(self, folder, *more):
        """A run's options as the README gives them: the folder at /tribes,
        its owner as the user, no network."""
        arch = ["--arch", ARCH] if ARCH else []
        return [*arch, "--network=none", "-v", f"{folder}:/tribes",
                "--user", f"{OWNER}:{OWNER}", *more]

    def start(self, folder, *more):
        """A container started in the background; its name."""
        name = f"horlo-test-{os.getpid()}-{time.monotonic_ns()}"
        self.engine("run", "-d", "--name", name, *self.options(folder, *more), TAG)
        self.addCleanup(self.engine, "rm", "-f", name, check=False)
        return name

    def exit_status(self, name):
        return int(self.engine("inspect", "--format", "{{.State.ExitCode}}", name).stdout)

    def assert_kept_whole_and_current(self, folder, name):
        log = os.path.join(folder, "config", "QVSTimeLog.cs")
        self.assertEqual(count_rewrites(log, 3, TIMEOUT), 3,
                         f"the file is not rewritten every second: {read_file(log)!r}\n"
                         f"{self.engine('logs', name, check=False)}")
        self.assertRegex(read_file(log), WHOLE_LOG)
        self.assertEqual(os.stat(log).st_uid, OWNER)


def moment(text):
    """Seconds since 1970 of a time as the engines show it, such as
    2026-12-24T10:00:01.123456789Z or with +00:00 and fewer digits."""
    text = re.sub(r"(Z|[+-]00:00)$", "", text)
    whole, _, fraction = text.partition(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + float(f"0.{fraction or 0}")


def offset_minutes(log):
    """How far the file's time stands from UTC now, in minutes; None
    without a whole file."""
    fields = parse_time_log(read_file(log) or b"")
    return fields and round((shown_as_utc(fields) - time.time()) / 60)


def host_offset_minutes():
    """The offset of the host's own zone (/etc/localtime) now."""
    env = {name: value for name, value in os.environ.items() if name != "TZ"}
    said = subprocess.run(["date", "+%z"], env=env, capture_output=True, text=True,
                          check=True).stdout.strip()
    sign = -1 if said.startswith("-") else 1
    return sign * (int(said[1:3]) * 60 + int(said[3:5]))


HARDENED = ("--read-only", "--cap-drop=ALL", "--security-opt=no-new-privileges")
# The image's health check, as Podman is given it (docs/containers.md).
# Podman runs a JSON list of two words or more as it is; one word, or a
# plain string, it hands to a shell, which the image does not have.
PODMAN_HEALTH = ("--health-cmd", '["/usr/bin/horlo-check", "5"]', "--health-interval", "5s",
                 "--health-timeout", "3s", "--health-start-period", "10s", "--health-retries", "3")


class Image(OnEngine):

    def test_the_image_holds_the_programs_the_zones_and_the_licences_and_nothing_else_that_runs(self):
        with tarfile.open(IMAGE) as archive:
            manifest = json.load(archive.extractfile("manifest.json"))
            layers = [tarfile.open(fileobj=archive.extractfile(layer))
                      for layer in manifest[0]["Layers"]]
            names = {member.name: member for layer in layers for member in layer}
        programs = sorted(name for name, member in names.items()
                          if member.isfile() and member.mode & 0o111)
        self.assertEqual(programs, ["usr/bin/horlo", "usr/bin/horlo-check"])
        for notice in ("LICENSE", "NOTICES", "LGPL-2.1"):
            self.assertTrue(names[f"usr/share/doc/horlo/{notice}"].size > 0, notice)
        self.assertTrue(all(member.isfile() or member.isdir() or member.issym()
                            for member in names.values()))
        for zone in ("Europe/Berlin", "Asia/Tokyo", "Etc/UTC"):
            self.assertIn(f"usr/share/zoneinfo/{zone}", names)
        self.assertFalse([name for name in names if re.match(r"usr/share/zoneinfo/(right|posix)/",
                                                             name)])
        size = os.path.getsize(IMAGE)
        print(f"{os.path.basename(IMAGE)}: {size} bytes", file=sys.stderr)
        self.assertLess(size, 8 * 1024 * 1024)

        shown = json.loads(self.engine("image", "inspect", TAG).stdout)[0]
        config = shown["Config"]
        user, group = config["User"].split(":")
        self.assertNotEqual(int(user), 0)
        self.assertNotEqual(int(group), 0)
        self.assertEqual(names["tribes"].uid, int(user))
        self.assertEqual(config["Entrypoint"], ["/usr/bin/horlo"])
        self.assertEqual(config["WorkingDir"], "/tribes")
        self.assertIn("/tribes", config["Volumes"])
        self.assertEqual(config["StopSignal"], "SIGTERM")
        if self.engine.name == "docker":
            # Podman reads a health check only from images in Docker's own
            # format, not from an OCI image's configuration.
            self.assertEqual(config["Healthcheck"]["Test"], ["CMD", "/usr/bin/horlo-check"])
        labels = config["Labels"]
        for label in ("version", "licenses", "source", "created"):
            self.assertTrue(labels.get(f"org.opencontainers.image.{label}"), labels)
        self.assertEqual(labels["org.opencontainers.image.licenses"], "MIT")
        self.assertIn(labels["org.opencontainers.image.version"], TAG)
        self.assertEqual(shown["Architecture"], ARCH or "amd64")
        self.assertEqual(shown["Os"], "linux")

    def test_the_file_is_kept_whole_and_current_in_the_zone_asked_for(self):
        """UTC with nothing set, TZ, and a zone file bind-mounted read-only
        as /etc/localtime: the host's, and India's, which is no whole number
        of hours from UTC; each plain and with everything the container
        can do without taken away."""
        zones = [("UTC by default", (), 0),
                 ("TZ=Asia/Tokyo", ("-e", "TZ=Asia/Tokyo"), 9 * 60),
                 ("the host's /etc/localtime", ("-v", "/etc/localtime:/etc/localtime:ro"),
                  host_offset_minutes()),
                 ("a host in India", ("-v", "/usr/share/zoneinfo/Asia/Kolkata:/etc/localtime:ro"),
                  5 * 60 + 30)]
        started = []
        for hardened in ((), HARDENED):
            for label, options, minutes in zones:
                folder = self.tribes_folder()
                started.append((f"{label} {' '.join(hardened)}", folder, minutes,
                                self.start(folder, *hardened, *options)))
        for label, folder, minutes, name in started:
            with self.subTest(label):
                self.assert_kept_whole_and_current(folder, name)
                log = os.path.join(folder, "config", "QVSTimeLog.cs")
                self.assertTrue(wait_until(lambda: offset_minutes(log) == minutes, TIMEOUT),
                                f"UTC{minutes:+d} min does not show: {read_file(log)!r}")

    def test_a_stop_ends_it_at_once_with_143_and_a_whole_file(self):
        folder = self.tribes_folder()
        name = self.start(folder, *HARDENED)
        self.assert_kept_whole_and_current(folder, name)
        started = time.monotonic()
        self.engine("stop", "--time", str(ENGINE_STOP_TIMEOUT), name)
        took = time.monotonic() - started
        print(f"{self.engine.name} stop took {took:.2f} s", file=sys.stderr)
        self.assertLess(took, ENGINE_STOP_TIMEOUT)
        self.assertEqual(self.exit_status(name), 128 + signal.SIGTERM)
        self.assertRegex(read_file(os.path.join(folder, "config", "QVSTimeLog.cs")), WHOLE_LOG)

    def test_ctrl_c_on_its_terminal_ends_it(self):
        """run -it, as an admin tries the image by hand: Ctrl+C ends it."""
        folder = self.tribes_folder()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        name = f"horlo-test-{os.getpid()}-{time.monotonic_ns()}"
        self.addCleanup(self.engine, "rm", "-f", name, check=False)
        process = subprocess.Popen(
            [*self.engine.command, "run", "-it", "--name", name, *self.options(folder), TAG],
            env=self.engine.env, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self.addCleanup(lambda p=process: p.poll() is None and p.kill())
        self.assertRegex(read_pty_until(master, REPORT, TIMEOUT), REPORT)
        os.write(master, b"\x03")
        self.assertEqual(process.wait(TIMEOUT), 128 + signal.SIGINT)
        drain(master)

    def test_a_failure_under_a_terminal_ends_at_once_and_the_restart_policy_mends_it(self):
        """run -dit --restart, or compose's tty: true: nobody types on that
        terminal, so a folder without config ends Horlo at once with status
        1, the engine starts it again, and once config is there it works."""
        folder = self.tribes_folder(with_config=False)
        name = self.start(folder, "-t", "-i", "--restart", "always")

        def restarts():
            return int(self.engine("inspect", "--format", "{{.RestartCount}}", name).stdout)
        self.assertTrue(wait_until(lambda: restarts() >= 1, TIMEOUT), "no restart")
        logs = self.engine("logs", name)
        self.assertIn(ERROR_LINE.decode(), logs.stdout + logs.stderr)
        self.assertNotRegex(logs.stdout + logs.stderr, PROMPT.pattern.decode())
        config = os.path.join(folder, "config")
        os.mkdir(config)
        os.chown(config, OWNER, OWNER)
        self.assert_kept_whole_and_current(folder, name)

    def test_podman_s_restart_service_brings_back_what_runs_with_restart_always(self):
        """What podman-restart.service runs at boot, as this podman ships
        it, starts a stopped Horlo run with --restart always, as the
        containers page says to run it, and leaves unless-stopped alone."""
        if self.engine.name != "podman":
            self.skipTest("podman-restart.service is podman's")
        unit = next((path for path in ("/usr/lib/systemd/system/podman-restart.service",
                                       "/lib/systemd/system/podman-restart.service")
                     if os.path.exists(path)), None)
        if not unit:
            self.skipTest("no podman-restart.service")
        with open(unit) as f:
            start = shlex.split(re.search(r"^ExecStart=(.*)$", f.read(), re.M)[1])
        self.assertEqual(start[0], "/usr/bin/podman", start)
        start = [word for word in start[1:] if word != "$LOGGING"]
        names = {policy: self.start(self.tribes_folder(), "--restart", policy)
                 for policy in ("always", "unless-stopped")}
        self.engine("stop", *names.values())
        self.engine(*start)

        def state(name):
            return self.engine("inspect", "--format", "{{.State.Status}}", name).stdout.strip()
        self.assertTrue(wait_until(lambda: state(names["always"]) == "running", TIMEOUT),
                        state(names["always"]))
        self.assertEqual(state(names["unless-stopped"]), "exited")

    def test_health_follows_the_file(self):
        """The health check, the image's own under Docker and under Podman
        the same one given as the containers page says: healthy once the
        file is whole, and unhealthy once a frozen Horlo (a hung share, say)
        lets it go stale. Podman runs checks from systemd timers, which this
        machine may not have: there the test runs each check as the timer
        would."""
        folder = self.tribes_folder()
        health = PODMAN_HEALTH if self.engine.name == "podman" else ()
        name = self.start(folder, *health)
        self.assert_kept_whole_and_current(folder, name)

        def status():
            if self.engine.name == "podman":
                self.engine("healthcheck", "run", name, check=False)
            return self.engine("inspect", "--format", "{{.State.Health.Status}}", name).stdout.strip()
        def checks():
            return self.engine("inspect", "--format", "{{json .State.Health}}", name).stdout
        started = time.monotonic()
        self.assertTrue(wait_until(lambda: status() == "healthy", TIMEOUT), checks())
        print(f"{self.engine.name}: healthy {time.monotonic() - started:.1f} s after a whole file",
              file=sys.stderr)
        pid = int(self.engine("inspect", "--format", "{{.State.Pid}}", name).stdout)
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        started = time.monotonic()
        self.assertTrue(wait_until(lambda: status() == "unhealthy", TIMEOUT * 2), status())
        print(f"{self.engine.name}: unhealthy {time.monotonic() - started:.1f} s after the freeze",
              file=sys.stderr)
        os.kill(pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: status() == "healthy", TIMEOUT), status())

    def test_a_folder_without_config_fails_at_once_with_its_reasons_in_the_logs(self):
        folder = self.tribes_folder(with_config=False)
        name = self.start(folder)
        started = time.monotonic()
        status = self.engine("wait", name, timeout=TIMEOUT).stdout.strip()
        print(f"ended {time.monotonic() - started:.2f} s after the start returned", file=sys.stderr)
        self.assertEqual(status, "1")
        logs = self.engine("logs", name)
        self.assertIn(ERROR_LINE.decode(), logs.stderr + logs.stdout)
        self.assertIn(f" config/QVSTimeLog.cs: No such file or directory; Horlo runs as user {OWNER}, "
                      f"group {OWNER}", logs.stderr + logs.stdout)
        for line in SETUP_NOTICE:
            self.assertIn(line.decode(), logs.stdout)
        self.assertEqual(os.listdir(folder), [])


def drain(master):
    """Reads what is left on a terminal whose programs have ended."""
    while select.select([master], [], [], 0)[0]:
        try:
            if not os.read(master, 4096):
                return
        except OSError:
            return


class ForeignImage(OnEngine):
    """An image for another processor, run through qemu's binfmt handlers."""

    @classmethod
    def setUpClass(cls):
        handlers = "/proc/sys/fs/binfmt_misc"
        name = {"arm64": "qemu-aarch64", "arm": "qemu-arm"}[ARCH]
        if not os.path.exists(os.path.join(handlers, name)):
            raise unittest.SkipTest(f"no binfmt handler {name} in {handlers}: mount binfmt_misc "
                                    f"and run update-binfmts --enable {name} (Debian: "
                                    "qemu-user-static, binfmt-support)")
        super().setUpClass()

    def test_the_file_appears_whole_and_is_rewritten(self):
        folder = self.tribes_folder()
        name = self.start(folder, *HARDENED)
        self.assert_kept_whole_and_current(folder, name)
        shown = json.loads(self.engine("image", "inspect", TAG).stdout)[0]
        self.assertEqual((shown["Os"], shown["Architecture"]), ("linux", ARCH))
        self.engine("stop", name)
        self.assertEqual(self.exit_status(name), 128 + signal.SIGTERM)


# The compose and pod files as the release ships them, beside the image's
# archive, with the version filled in (set in main).
COMPOSE_FILE = POD_FILE = KUBERNETES_FILE = None
GAME_IMAGE = "tribes-wine:latest"  # the game's image as both files name it by default
POD_USER = 65532  # the pod's runAsUser and fsGroup
READS = "stand-in-reads.txt"


class BesideTheGame(OnEngine):
    """Horlo's image beside a stand-in for the game: the static helper
    stand_in_game in an image that the test makes, named as the compose file
    and the pod name the game's image. It reads the shared file every 10 ms
    and records what it read."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        work = tempfile.mkdtemp(prefix="horlo-stand-in-")
        cls.addClassCleanup(shutil.rmtree, work, True)
        root = os.path.join(work, "rootfs.tar")
        with tarfile.open(root, "w") as archive:
            archive.add(STAND_IN, "usr/bin/stand-in-game")
        cls.engine("import", "--change", 'ENTRYPOINT ["/usr/bin/stand-in-game"]',
                   "--change", "WORKDIR /tribes", root, GAME_IMAGE)

    def assert_the_game_read_whole_current_files(self, folder, from_the_first_read=False):
        """Waits until the stand-in has read three different whole files;
        from its first whole read on, every read it made must have been a
        whole file, and every consistent one no more than two seconds from
        the time of the read (the zone is UTC). Before it, the stand-in may
        have caught the file while Horlo's first cycle created it where the
        containers start side by side; where the game waits for Horlo's
        health (`from_the_first_read`), even its first read is whole."""
        record = os.path.join(folder, READS)

        def reads():
            data = read_file(record) or b""
            lines = data[:data.rfind(b"\n") + 1].splitlines()
            found = [(float(when), bytes.fromhex(seen.decode()))
                     for when, _, seen in (line.partition(b" ") for line in lines)]
            first = next((i for i, (_, seen) in enumerate(found) if WHOLE_LOG.match(seen)), None)
            return found[:first], found[first:] if first is not None else []
        self.assertTrue(wait_until(lambda: len({seen for _, seen in reads()[1]}) >= 3, TIMEOUT),
                        f"the stand-in did not read three rewrites: {reads()}")
        early, seen = reads()
        consistent = 0
        for when, data in seen:
            self.assertRegex(data, WHOLE_LOG)
            fields = parse_time_log(data)
            if fields:
                consistent += 1
                self.assertLessEqual(abs(shown_as_utc(fields) - when), 2, (when, data))
        print(f"the stand-in read {len(seen)} times from its first whole file on, {consistent} "
              f"of them a consistent file; {len(early)} reads before, while the file was made",
              file=sys.stderr)
        self.assertGreater(consistent, len(seen) // 2)
        if from_the_first_read:
            self.assertEqual(early, [], "the game read before the file was whole")

    def timed(self, *command, env=None):
        started = time.monotonic()
        result = subprocess.run(command, env=env or self.engine.env, capture_output=True, text=True,
                                timeout=120, stdin=subprocess.DEVNULL)
        took = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.said = result.stdout + result.stderr
        return took


class Compose(BesideTheGame):
    """The compose file as an admin brings it up: Debian's docker-compose
    (1.29 on Debian 12, Compose v2 on Debian 13) against the test's Docker
    daemon. (Debian's podman-compose, 1.0.3, reads the file but cannot
    start a service with network_mode: none, to which it adds the project's
    network; the pod file is Podman's way.)"""

    @classmethod
    def setUpClass(cls):
        if ENGINE != "docker":
            raise unittest.SkipTest("docker-compose talks to Docker")
        if not os.path.exists("/usr/bin/docker-compose"):
            raise unittest.SkipTest("no docker-compose (Debian: docker-compose)")
        said = subprocess.run(["/usr/bin/docker-compose", "version", "--short"],
                              capture_output=True, text=True, check=True).stdout.strip()
        print(f"docker-compose {said}", file=sys.stderr)
        # v2 names colours --ansi never, and warns of 1.x's --no-ansi.
        cls.plain = ["--no-ansi"] if said.startswith("1.") else ["--ansi", "never"]
        super().setUpClass()

    def test_up_the_game_reads_whole_current_files_and_down_takes_seconds(self):
        folder = self.tribes_folder()
        project = f"horlo{os.getpid()}"
        env = dict(self.engine.env, TRIBES_FOLDER=folder, TRIBES_UID=str(OWNER),
                   TRIBES_GID=str(OWNER), TZ="UTC", TRIBES_IMAGE=GAME_IMAGE,
                   COMPOSE_PROJECT_NAME=project)
        compose = ["/usr/bin/docker-compose", "--file", COMPOSE_FILE, *self.plain]
        self.addCleanup(subprocess.run, [*compose, "down"], env=env, capture_output=True,
                        stdin=subprocess.DEVNULL)
        self.timed(*compose, "up", "--detach", env=env)
        self.assertNotRegex(self.said, "(?i)warn", "the compose file is warned about")
        # The game was started only after Horlo's first passing check.
        horlo, game = (json.loads(self.engine("inspect", self.engine(
            "ps", "--all", "--quiet", "--filter", f"label=com.docker.compose.project={project}",
            "--filter", f"label=com.docker.compose.service={service}").stdout.strip()).stdout)[0]
            for service in ("horlo", "tribes"))
        passed = [moment(check["End"]) for check in horlo["State"]["Health"]["Log"]
                  if check["ExitCode"] == 0]
        self.assertTrue(passed, horlo["State"]["Health"])
        self.assertGreaterEqual(moment(game["State"]["StartedAt"]), min(passed))
        self.assert_the_game_read_whole_current_files(folder, from_the_first_read=True)
        took = self.timed(*compose, "down", env=env)
        print(f"docker-compose down took {took:.2f} s", file=sys.stderr)
        self.assertLess(took, ENGINE_STOP_TIMEOUT)
        self.assertEqual(self.engine("ps", "--all", "--quiet").stdout, "")


class PodmanCompose(unittest.TestCase):
    """Debian's podman-compose (1.0.3) reads the compose file: what it would
    run, in order. It cannot start Horlo's service itself, to which it adds
    the project's network beside network_mode: none."""

    def test_it_reads_the_services_in_order_with_all_their_settings(self):
        if not shutil.which("podman-compose"):
            self.skipTest("no podman-compose (Debian: podman-compose)")
        env = dict(os.environ, TRIBES_FOLDER="/srv/tribes", TRIBES_UID="1001", TRIBES_GID="1002",
                   TZ="Europe/Berlin", TRIBES_IMAGE="someones/tribes")
        said = subprocess.run(["podman-compose", "--dry-run", "--project-name", "tribes", "--file",
                               COMPOSE_FILE, "up", "--detach"], env=env, capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL, check=True)
        runs = [line.split() for line in said.stdout.splitlines() if line.startswith("podman run ")]
        self.assertEqual([run[-1] for run in runs], [release_tag(), "someones/tribes"])
        horlo = " ".join(runs[0])
        for option in ("--read-only", "--cap-drop ALL", "--security-opt no-new-privileges:true",
                       "--network none", "-u 1001:1002", "-e TZ=Europe/Berlin",
                       "-v /srv/tribes:/tribes", "--restart unless-stopped"):
            self.assertIn(option, horlo)


class PlayedPod(BesideTheGame):
    """A pod as podman kube play runs it, with the persistent volume claim
    "tribes" a volume of podman's that holds a Tribes folder (its config
    folder owned by the pod's fsGroup, as Kubernetes makes it)."""

    @classmethod
    def setUpClass(cls):
        if ENGINE != "podman":
            raise unittest.SkipTest("podman kube play is podman's")
        super().setUpClass()

    def tribes_volume(self):
        """The volume "tribes", holding a Tribes folder; its folder."""
        self.engine("volume", "create", "tribes")
        self.addCleanup(self.engine, "volume", "rm", "--force", "tribes", check=False)
        folder = self.engine("volume", "inspect", "--format", "{{.Mountpoint}}",
                             "tribes").stdout.strip()
        os.mkdir(os.path.join(folder, "config"))
        os.chown(os.path.join(folder, "config"), POD_USER, POD_USER)
        return folder

    def play(self, pod_file, folder, from_the_first_read=False):
        """Plays the pod, checks that the game read whole, current files and
        that Horlo's probes, as podman's health checks, pass, and takes the
        pod down again."""
        # No network for the pod, so that the host's stays untouched.
        self.addCleanup(self.engine, "kube", "down", pod_file, check=False)
        self.engine("kube", "play", "--network", "none", pod_file)
        self.assert_the_game_read_whole_current_files(folder, from_the_first_read)
        self.assertEqual(os.stat(os.path.join(folder, "config", "QVSTimeLog.cs")).st_uid, POD_USER)
        # It did so within the pod's limits, which podman applied.
        shown = json.loads(self.engine("inspect", "tribes-horlo").stdout)[0]
        limits = shown["HostConfig"]
        self.assertEqual(limits["Memory"], 16 * 1024 * 1024)
        self.assertEqual(limits["CpuQuota"] * 1000 // limits["CpuPeriod"], 20)  # millicores
        # A probe that podman turned into a health check must pass: one that
        # cannot run in the image gets Horlo restarted over and over.
        if shown["Config"].get("Healthcheck"):
            self.assertEqual(self.engine("healthcheck", "run", "tribes-horlo", check=False)
                             .returncode, 0, shown["Config"]["Healthcheck"])
        took = self.timed(*self.engine.command, "kube", "down", pod_file)
        print(f"podman kube down took {took:.2f} s", file=sys.stderr)
        self.assertLess(took, ENGINE_STOP_TIMEOUT)
        self.assertEqual(self.engine("ps", "--all", "--quiet").stdout, "")
        return shown


class KubePod(PlayedPod):
    """The pod file, Podman's form."""

    def test_play_the_game_reads_whole_current_files_and_down_takes_seconds(self):
        self.play(POD_FILE, self.tribes_volume())


# What Podman 5.4 says of a native sidecar, which it does not run.
NO_NATIVE_SIDECAR = ("cannot create an init container that has either of lifecycle, "
                     "livenessProbe, readinessProbe, or startupProbe set")


class KubeSidecar(PlayedPod):
    """The cluster's workload as Podman 5 plays it: the pod of the
    StatefulSet in tribes-kubernetes.yaml, with Horlo as a native sidecar
    (an init container with restartPolicy: Always) and its probes, as a Pod
    of its own, its claim the volume "tribes", Horlo named as loaded.
    Podman 5.4 refuses an init container with probes; where that is all it
    refuses, the rest of the workload is as Podman reads it. A Podman that
    plays it must run it as a cluster does."""

    def test_the_workload_s_pod_runs_as_in_a_cluster_or_as_far_as_podman_can(self):
        version = self.engine("version", "--format", "{{.Client.Version}}").stdout.strip()
        if int(version.split(".")[0]) < 5:
            self.skipTest(f"podman {version} runs an init container to its end before the others")
        import yaml  # Debian's python3-yaml, in the roots of the releases with Podman 5
        with open(KUBERNETES_FILE) as f:
            workload = next(d for d in yaml.safe_load_all(f) if d["kind"] == "StatefulSet")
        spec = workload["spec"]["template"]["spec"]
        (horlo,) = spec["initContainers"]
        self.assertEqual(horlo["restartPolicy"], "Always")
        horlo["image"] = TAG
        spec["volumes"] = [{"name": "tribes", "persistentVolumeClaim": {"claimName": "tribes"}}]
        pod_file = os.path.join(tempfile.mkdtemp(prefix="horlo-sidecar-"), "tribes-sidecar.yaml")
        self.addCleanup(shutil.rmtree, os.path.dirname(pod_file), True)

        def write_pod():
            with open(pod_file, "w") as f:
                yaml.safe_dump({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "tribes"},
                                "spec": spec}, f)
        write_pod()
        folder = self.tribes_volume()
        tried = self.engine("kube", "play", "--network", "none", pod_file, check=False)
        self.engine("kube", "down", pod_file, check=False)
        if tried.returncode == 0:
            self.play(pod_file, folder, from_the_first_read=True)
            return
        self.assertIn(NO_NATIVE_SIDECAR, tried.stderr)
        print(f"podman {version}: {NO_NATIVE_SIDECAR}", file=sys.stderr)
        # And with Horlo the first container, without the probes, Podman
        # takes the rest.
        for key in ("startupProbe", "livenessProbe", "restartPolicy"):
            del horlo[key]
        del spec["initContainers"]
        spec["containers"].insert(0, horlo)
        write_pod()
        self.play(pod_file, folder)

def main():
    global IMAGE, ENGINE, ARCH, STAND_IN, COMPOSE_FILE, POD_FILE, KUBERNETES_FILE
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--image", required=True)
    parser.add_argument("--engine", required=True, choices=sorted(ENGINES))
    parser.add_argument("--arch")
    parser.add_argument("--stand-in")
    parser.add_argument("--release")
    ours, rest = parser.parse_known_args()
    if ours.release and os.environ.get("HORLO_IN_RELEASE") != ours.release:
        os.environ["HORLO_IN_RELEASE"] = ours.release
        run_in_release(ours.release, ROOT, [os.path.abspath(__file__), *sys.argv[1:]])
    STAND_IN = ours.stand_in and os.path.abspath(ours.stand_in)
    IMAGE = os.path.abspath(ours.image)
    COMPOSE_FILE = os.path.join(os.path.dirname(IMAGE), "compose.yaml")
    POD_FILE = os.path.join(os.path.dirname(IMAGE), "tribes-pod.yaml")
    KUBERNETES_FILE = os.path.join(os.path.dirname(IMAGE), "tribes-kubernetes.yaml")
    ENGINE = ours.engine
    ARCH = ours.arch
    without_hybrid_cgroups(ENGINE)
    cases = {"podman": ["Image", "KubePod", "KubeSidecar", "PodmanCompose"],
             "docker": ["Image", "Compose"]}[ENGINE]
    if ARCH:
        cases = ["ForeignImage"]
    unittest.main(argv=[sys.argv[0], "-v", *(rest or cases)])


if __name__ == "__main__":
    main()
