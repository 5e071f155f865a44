#!/usr/bin/env python3
"""The release's multi-platform image published with scripts/publish-image
and pulled back by the engines, as admins get it: Debian's docker-registry
on 127.0.0.1 in a network namespace of the test's own, with the test's
Docker daemon and podman in the same namespace, and the pulled images run
on throwaway Tribes folders (the ARM ones through qemu's binfmt handlers).

    test_registry.py --packages FOLDER [--release SUITE] [unittest options]

FOLDER holds the release packages, as scripts/package makes them. With
--release (trixie), the engines, skopeo and the registry are that Debian
release's, in a root of it (release_root.py). Needs root; where a tool
is not installed, the cases say why they skip.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_root import run_in_release  # noqa: E402
from test_container import (HYBRID_UNIFIED, OWNER, ROOT, TIMEOUT, Docker, Podman,  # noqa: E402
                            hybrid_cgroups)
from test_horlo import WHOLE_LOG, count_rewrites, read_file, wait_until  # noqa: E402

PACKAGES = None
REGISTRY = "127.0.0.1:5000"
NAME = f"{REGISTRY}/horlo"
# Debian's docker-registry: installed (as in the roots of other releases),
# or unpacked from its package by scripts/test, which keeps it from running
# as a service of the host.
REGISTRY_PROGRAMS = ("docker-registry",
                     "/var/cache/horlo/unpacked/docker-registry/usr/bin/docker-registry")
# qemu's binfmt handler for each ARM architecture, as the engines name it.
HANDLERS = {"arm64": "qemu-aarch64", "arm": "qemu-arm"}


DIGESTS = "-container-digests.txt"  # horlo-VERSION-container-digests.txt


def digests_file():
    return next(name for name in os.listdir(PACKAGES) if name.endswith(DIGESTS))


def released_digests():
    """{"index": digest, "linux/amd64": digest, ...} as the release lists them."""
    with open(os.path.join(PACKAGES, digests_file())) as f:
        return {platform: digest for digest, platform in
                (line.split() for line in f if line.startswith("sha256:"))}


def version():
    return digests_file()[len("horlo-"):-len(DIGESTS)]


def can_run(architecture):
    return architecture not in HANDLERS or os.path.exists(
        os.path.join("/proc/sys/fs/binfmt_misc", HANDLERS[architecture]))


class Published(unittest.TestCase):
    """One publish into a fresh registry; each case pulls from it."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the engines' own storage and daemon take root here")
        if not shutil.which("skopeo"):
            raise unittest.SkipTest("no skopeo (Debian: skopeo)")
        program = next(filter(None, map(shutil.which, REGISTRY_PROGRAMS)), None)
        if not program:
            raise unittest.SkipTest("no docker-registry (Debian: docker-registry, which "
                                    "scripts/test unpacks)")
        cls.work = tempfile.mkdtemp(prefix="horlo-registry-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        config = os.path.join(cls.work, "registry.yml")
        with open(config, "w") as f:
            f.write(f"version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                    f"    rootdirectory: {cls.work}/registry\nhttp:\n  addr: {REGISTRY}\n")
        log = open(os.path.join(cls.work, "registry.log"), "wb")
        cls.addClassCleanup(log.close)
        registry = subprocess.Popen([program, "serve", config], stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=subprocess.STDOUT)
        cls.addClassCleanup(lambda: (registry.terminate(), registry.wait()))

        def answers():
            try:
                with urllib.request.urlopen(f"http://{REGISTRY}/v2/", timeout=5) as response:
                    return response.status == 200
            except OSError:
                return False
        if not wait_until(answers, TIMEOUT):
            raise AssertionError(f"the registry does not answer: {read_file(log.name)!r}")

        # The registry is marked plain HTTP where the containers tools read it.
        registries = os.path.join(cls.work, "registries.conf")
        with open(registries, "w") as f:
            f.write(f'[[registry]]\nlocation = "{REGISTRY}"\ninsecure = true\n')
        cls.published = subprocess.run(
            [os.path.join(ROOT, "scripts", "publish-image"), NAME, PACKAGES],
            env=dict(os.environ, CONTAINERS_REGISTRIES_CONF=registries), capture_output=True,
            text=True, timeout=300, stdin=subprocess.DEVNULL)
        if cls.published.returncode != 0:
            raise AssertionError(f"publish-image: {cls.published.returncode}\n"
                                 f"{cls.published.stdout}{cls.published.stderr}")
        cls.docker = cls.podman = None
        if shutil.which("dockerd"):
            os.mkdir(os.path.join(cls.work, "docker"))
            cls.docker = Docker(os.path.join(cls.work, "docker"), own_network=False)
            cls.addClassCleanup(cls.docker.close)
        if shutil.which("podman"):
            os.mkdir(os.path.join(cls.work, "podman"))
            cls.podman = Podman(os.path.join(cls.work, "podman"))

    def run_and_check(self, engine, image):
        """Runs `image` on a throwaway Tribes folder: the file appears whole
        and is rewritten."""
        folder = tempfile.mkdtemp(prefix="horlo-tribes-")
        self.addCleanup(shutil.rmtree, folder, True)
        config = os.path.join(folder, "config")
        os.mkdir(config)
        for path in (folder, config):
            os.chown(path, OWNER, OWNER)
        name = engine("run", "-d", "--network=none", "-v", f"{folder}:/tribes",
                      "--user", f"{OWNER}:{OWNER}", image).stdout.strip()
        self.addCleanup(engine, "rm", "-f", name, check=False)
        log = os.path.join(config, "QVSTimeLog.cs")
        self.assertEqual(count_rewrites(log, 2, TIMEOUT), 2,
                         f"{image}: {read_file(log)!r}\n{engine('logs', name, check=False)}")
        self.assertRegex(read_file(log), WHOLE_LOG)

    def inspect(self, engine, image):
        return json.loads(engine("image", "inspect", image).stdout)[0]

    def test_the_registry_serves_the_released_digests(self):
        digests = released_digests()
        self.assertEqual(self.published.stdout.strip(), digests["index"])
        for platform, digest in digests.items():
            with self.subTest(platform):
                served = subprocess.run(["skopeo", "inspect", "--raw", "--tls-verify=false",
                                         f"docker://{NAME}@{digest}"], capture_output=True,
                                        timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(served.returncode, 0, served.stderr)
                self.assertEqual("sha256:" + hashlib.sha256(served.stdout).hexdigest(),
                                 digest)

    def test_docker_pulls_the_machine_s_platform_or_the_one_asked_for_and_each_runs(self):
        if not self.docker:
            self.skipTest("no Docker (Debian: docker.io)")
        for platform, architecture in ((None, "amd64"), ("linux/arm64", "arm64"),
                                       ("linux/arm/v7", "arm")):
            with self.subTest(platform or "the machine's own"):
                options = ["--platform", platform] if platform else []
                self.docker("pull", *options, f"{NAME}:{version()}", timeout=300)
                shown = self.inspect(self.docker, f"{NAME}:{version()}")
                self.assertEqual((shown["Os"], shown["Architecture"]), ("linux", architecture))
                if not can_run(architecture):
                    self.skipTest(f"no binfmt handler {HANDLERS[architecture]}")
                self.run_and_check(self.docker, shown["Id"])

    def test_docker_pulls_by_the_listed_digests(self):
        if not self.docker:
            self.skipTest("no Docker (Debian: docker.io)")
        digests = released_digests()
        for platform, architecture in (("index", "amd64"), ("linux/arm64/v8", "arm64")):
            with self.subTest(platform):
                pinned = f"{NAME}@{digests[platform]}"
                self.docker("pull", pinned, timeout=300)
                shown = self.inspect(self.docker, pinned)
                self.assertIn(pinned, shown["RepoDigests"])
                self.assertEqual(shown["Architecture"], architecture)
        self.run_and_check(self.docker, f"{NAME}@{digests['index']}")

    def test_podman_pulls_armv7_when_asked_and_it_runs(self):
        if not self.podman:
            self.skipTest("no podman (Debian: podman)")
        self.podman("pull", "--tls-verify=false", "--arch", "arm", "--variant", "v7",
                    f"{NAME}:{version()}", timeout=300)
        shown = self.inspect(self.podman, f"{NAME}:{version()}")
        self.assertEqual((shown["Os"], shown["Architecture"]), ("linux", "arm"))
        self.assertIn(f"{NAME}@{released_digests()['linux/arm/v7']}", shown["RepoDigests"])
        if not can_run("arm"):
            self.skipTest("no binfmt handler qemu-arm")
        self.run_and_check(self.podman, shown["Id"])


class Archives(unittest.TestCase):
    """The archives loaded side by side, as an admin who tries them all
    does: each keeps its own name, and the multi-platform one gives the
    machine's own image under the plain version."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the engines' own storage and daemon take root here")
        cls.work = tempfile.mkdtemp(prefix="horlo-archives-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)

    def engine(self, kind):
        if not shutil.which({"docker": "dockerd", "podman": "podman"}[kind]):
            self.skipTest(f"no {kind}")
        work = tempfile.mkdtemp(dir=self.work)
        engine = {"docker": Docker, "podman": Podman}[kind](work)
        self.addCleanup(engine.close)
        return engine

    def test_another_processor_s_archive_takes_no_name_of_the_machine_s_own(self):
        for kind in ("docker", "podman"):
            with self.subTest(kind):
                engine = self.engine(kind)
                for architecture in ("amd64", "arm64", "armv7"):
                    engine("load", "-i", os.path.join(
                        PACKAGES, f"horlo-{version()}-container-{architecture}.tar"))
                for architecture, shown_as in (("amd64", "amd64"), ("arm64", "arm64"),
                                               ("armv7", "arm")):
                    shown = json.loads(engine("image", "inspect",
                                              f"horlo:{version()}-{architecture}").stdout)[0]
                    self.assertEqual(shown["Architecture"], shown_as)
                self.assertNotEqual(engine("image", "inspect", f"horlo:{version()}",
                                           check=False).returncode, 0)

    def test_podman_loads_the_machine_s_image_from_the_multi_platform_archive(self):
        engine = self.engine("podman")
        engine("load", "-i", os.path.join(PACKAGES, f"horlo-{version()}-container.tar"))
        shown = json.loads(engine("image", "inspect", f"horlo:{version()}").stdout)[0]
        self.assertEqual(shown["Architecture"], "amd64")
        # Podman 4 shows the index's digest, Podman 5 the platform's.
        digests = released_digests()
        self.assertIn(shown["Digest"], (digests["index"], digests["linux/amd64"]))


def main():
    global PACKAGES
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--packages", required=True)
    parser.add_argument("--release")
    ours, rest = parser.parse_known_args()
    PACKAGES = os.path.abspath(ours.packages)
    if ours.release and os.environ.get("HORLO_IN_RELEASE") != ours.release:
        os.environ["HORLO_IN_RELEASE"] = ours.release
        run_in_release(ours.release, ROOT, [os.path.abspath(__file__), *sys.argv[1:]])
    if os.geteuid() == 0:
        # A network and mount namespace of the test's own, with its loopback
        # up: the registry, dockerd and podman meet there, and nothing of
        # them reaches the host's network.
        if not os.environ.get("HORLO_OWN_NETWORK"):
            os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                                   sys.executable, *sys.argv],
                       dict(os.environ, HORLO_OWN_NETWORK="1"))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        if hybrid_cgroups():  # which crun refuses
            subprocess.run(["umount", HYBRID_UNIFIED], check=True)
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
