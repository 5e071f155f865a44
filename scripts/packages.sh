# Installs the Debian packages the build needs that are missing. Sourced by
# scripts/run and scripts/test.

# as_root COMMAND... : runs it as root, through sudo when not root already.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

# need_packages PACKAGE... : installs those not yet installed, with apt-get.
need_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
        echo "error: these Debian packages are missing: ${missing[*]}" >&2
        echo "       install them as root (apt-get install ${missing[*]}) and run again" >&2
        return 1
    fi
    # Packages of another architecture (wine32:i386, libc6:arm64) need it
    # added to dpkg first.
    local arch
    for arch in $(printf '%s\n' "${missing[@]}" | sed -n 's/.*:\(.*\)/\1/p' | sort -u); do
        dpkg --print-foreign-architectures | grep -qx "$arch" || as_root dpkg --add-architecture "$arch"
    done
    echo "Installing: ${missing[*]}"
    if ! { as_root apt-get update -q &&
           as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; }; then
        echo "error: could not install the Debian packages: ${missing[*]}" >&2
        return 1
    fi
}

# What the native program and its tests are built with.
NATIVE_PACKAGES=(build-essential cmake libgtest-dev libbenchmark-dev python3 strace tzdata)
# Static analysis (scripts/lint) and the memory checks.
CHECK_PACKAGES=(clang-format clang-tidy cppcheck shellcheck valgrind)
# The whole-process comparison (scripts/bench) also plots.
BENCH_PACKAGES=(gnuplot-nox)
# The Windows builds: the exes with the win32 thread model, whose runtime
# imports only what Windows XP has; the unit tests with the posix one, which
# GoogleTest (built from Debian's sources) needs. Wine runs them; wine32 lets
# one prefix run the 32-bit exe too.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32
                  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest
                  wine wine64 wine32:i386)
# The ARM Linux builds: Debian's cross compilers, and qemu's user-mode
# emulation to run their tests.
ARM_PACKAGES=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static)
# The Debian package is made with dpkg-deb and dpkg-shlibdeps, and judged by
# lintian, man --warnings and systemd-analyze; systemd-nspawn boots a
# container whose systemd runs the unit, in this machine's root and in
# roots of other Debian releases that mmdebstrap makes.
PACKAGE_PACKAGES=(dpkg-dev file lintian man-db systemd systemd-container mmdebstrap)
# The container images, loaded and run by the real engines (catatonit is
# the pause of podman's pods), with the compose tools; qemu's binfmt
# handlers let them run the ARM images. skopeo publishes the release's
# image (scripts/publish-image) to a registry of the test's own, Debian's
# docker-registry, which is unpacked (UNPACKED_PACKAGES), not installed.
CONTAINER_PACKAGES=(podman catatonit docker.io docker-compose podman-compose binfmt-support
                    skopeo)
# Servers that the tests start in namespaces of their own, taken from their
# Debian packages into UNPACKED rather than installed: installed, the
# package would also run docker-registry as a service of this machine,
# open to its network on port 5000.
UNPACKED_PACKAGES=(docker-registry)
UNPACKED=/var/cache/horlo/unpacked
# The Kubernetes manifests' validator runs on Node.js, with packages from
# the npm registry (tests/kubernetes): Debian's, where the machine has no
# Node.js of its own.
NODE_PACKAGES=(nodejs npm)
# The shells that the Linux launcher runs under, besides bash: dash
# (Debian's sh) and busybox's, which also makes the launcher's image.
SHELL_PACKAGES=(dash busybox-static)

# need_unpacked PACKAGE... : each package's files in $UNPACKED/PACKAGE,
# from Debian's archive, unless they are there already.
need_unpacked() {
    local package work
    for package in "$@"; do
        [ -d "$UNPACKED/$package" ] && continue
        work=$(mktemp -d)
        echo "Unpacking: $package (into $UNPACKED/$package)"
        if ! (cd "$work" && apt-get download -q "$package" 2>/dev/null) &&
           ! { as_root apt-get update -q && (cd "$work" && apt-get download -q "$package"); }; then
            rm -rf "$work"
            echo "error: could not download the Debian package $package" >&2
            return 1
        fi
        as_root mkdir -p "$UNPACKED"
        as_root rm -rf "$UNPACKED/$package.new"
        as_root dpkg-deb -x "$work/${package}"_*.deb "$UNPACKED/$package.new"
        as_root mv "$UNPACKED/$package.new" "$UNPACKED/$package"
        rm -rf "$work"
    done
}

# enable_arm_handlers: qemu's handlers for ARM programs in the kernel, as
# Debian's qemu-user-static installs them where binfmt_misc is mounted. On a
# machine where it is not (a container, a fresh VM), it is mounted first.
# Where that cannot be done, the ARM images' cases say why they skip.
enable_arm_handlers() {
    local handlers=/proc/sys/fs/binfmt_misc
    if [ ! -e "$handlers/register" ] &&
       ! as_root mount -t binfmt_misc binfmt_misc "$handlers" 2>/dev/null; then
        echo "note: binfmt_misc cannot be mounted here: the ARM images' cases will skip" >&2
        return 0
    fi
    local handler
    for handler in qemu-aarch64 qemu-arm; do
        [ -e "$handlers/$handler" ] || as_root update-binfmts --enable "$handler"
    done
}
