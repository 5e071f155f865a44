"""Roots of other Debian releases for the tests: made with mmdebstrap from
Debian's archive and kept in ROOT_CACHE (/var/cache/horlo/roots, or
HORLO_ROOT_CACHE), so that a second run takes seconds; and a test program
run again inside one, to try what ships with that release's tools."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT_CACHE = os.environ.get("HORLO_ROOT_CACHE", "/var/cache/horlo/roots")
MIRROR = "http://deb.debian.org/debian"
# What a root of Debian 13 needs to run the container engines' cases: the
# engines with what they run containers with, the compose tools, the
# registry and skopeo, and the Python and tools the tests use.
ENGINES = ("docker.io", "docker-cli", "containerd", "runc", "docker-compose", "podman", "crun",
           "conmon", "catatonit", "netavark", "passt", "skopeo", "docker-registry", "iproute2",
           "iptables", "procps", "python3", "python3-yaml", "tzdata")


def release_root(suite, label, include):
    """A root of the Debian release `suite` for this machine's processor
    with the packages `include`: from the cache, as `SUITE-LABEL-ARCH`,
    else made with mmdebstrap and kept there. Skips the test without
    mmdebstrap."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    root = os.path.join(ROOT_CACHE, f"{suite}-{label}-{arch}" if label else f"{suite}-{arch}")
    if os.path.isdir(root):
        return root
    if not shutil.which("mmdebstrap"):
        raise unittest.SkipTest("no mmdebstrap (Debian: mmdebstrap)")
    os.makedirs(ROOT_CACHE, exist_ok=True)
    making = tempfile.mkdtemp(prefix=f".{suite}-", dir=ROOT_CACHE)
    try:
        subprocess.run(["mmdebstrap", "--quiet", "--mode=root", "--variant=minbase",
                        f"--include={','.join(include)}", suite, making, MIRROR],
                       check=True, stdin=subprocess.DEVNULL, timeout=1800)
        os.rename(making, root)  # whole or not at all
    finally:
        shutil.rmtree(making, ignore_errors=True)
    return root


# Mounts what a program inside the root needs of the host (the kernel's
# file systems, with binfmt_misc and the cgroups below them; a fresh /tmp
# and /run; the project, at the same path as outside), then runs it there,
# in the same working folder.
# Arguments: ROOT PROJECT TMP PROGRAM...; nothing in them is run as code.
ENTER = r'''
set -eu
root=$1 project=$2 tmp=$3
shift 3
# The root a mount point of its own, which pivot_root needs.
mount --bind "$root" "$root"
mount --rbind /proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --bind "$tmp" "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root$project"
mount --rbind "$project" "$root$project"
# The root becomes / of the namespace, not just of this process (as
# chroot would make it), as the engines' runtimes expect of a host.
here=$PWD
cd "$root"
pivot_root . mnt
exec chroot . sh -c 'umount -l /mnt && cd "$1" && shift && exec "$@"' enter "$here" "$@"
'''


def engines_label():
    """The engines' roots are named by what they hold, so that a changed
    list makes a new root rather than taking a stale one from the cache."""
    return "engines-" + hashlib.sha256(" ".join(ENGINES).encode()).hexdigest()[:8]


def run_in_release(suite, project, argv):
    """Runs the test program `argv` (a Python script and its options) again
    inside a root of `suite` with the container engines; never returns.
    The root's own python3 runs it, in a mount namespace of its own."""
    try:
        root = release_root(suite, engines_label(), ENGINES)
    except unittest.SkipTest as skip:
        print(f"skipped: {skip}", file=sys.stderr)
        sys.exit(0)
    tmp = tempfile.mkdtemp(prefix=f"horlo-{suite}-tmp-")
    status = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", ENTER,
                             "enter", root, project, tmp, "/usr/bin/python3", *argv],
                            stdin=subprocess.DEVNULL).returncode
    shutil.rmtree(tmp, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    # release_root.py SUITE: makes the engines' root of SUITE, unless the
    # cache has it.
    print(release_root(sys.argv[1], engines_label(), ENGINES))
