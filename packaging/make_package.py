#!/usr/bin/env python3
"""Makes Horlo's release packages so that the same sources give the same
bytes, wherever and whenever they are built: every entry's time is the
source's (SOURCE_DATE_EPOCH, else the last commit's time), entries go in
name order, owned by root, with modes 0755 for folders and programs and
0644 for everything else, whatever the umask was.

    make_package.py archive --source DIR --out horlo-V-win64.zip STAGE
    make_package.py archive --source DIR --out horlo-V-linux-x86_64.tar.gz STAGE
    make_package.py deb --source DIR --version V --architecture amd64 --programs DIR
                        --unit horlo@.service --man horlo.1 --strip STRIP --out horlo_V_amd64.deb
    make_package.py image --source DIR --version V --architecture amd64 --programs DIR
                          --zoneinfo /usr/share/zoneinfo --out horlo-V-container-amd64.tar
    make_package.py image-index --source DIR --version V --out horlo-V-container.tar
                                            --digests horlo-V-container-digests.txt IMAGE.tar...

--programs names the folder that holds the static programs (PROGRAMS), and
beside them NOTICES and LGPL-2.1, the notices of what is linked into them.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01, the earliest time a zip entry can hold

# The Linux programs, in /usr/bin of the .deb and the image; horlo(1)
# covers them all. The launcher is a shell script, which the image, having
# no shell, does without.
PROGRAMS = ("horlo", "horlo-check")
SCRIPTS = ("tribes-with-horlo",)
# The notices of the C runtime linked into them, beside them.
NOTICES = ("NOTICES", "LGPL-2.1")


def source_date_epoch(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                             check=True, capture_output=True, text=True).stdout
        return int(out.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        sys.exit("make_package.py: no SOURCE_DATE_EPOCH and no git history to take the time from")


def entries(stage):
    """(relative path, absolute path, is folder) for everything below stage, by name."""
    found = []
    for folder, dirs, files in os.walk(stage):
        dirs.sort()
        for name in dirs + sorted(files):
            path = os.path.join(folder, name)
            found.append((os.path.relpath(path, stage), path, os.path.isdir(path)))
    return sorted(found)


def mode_of(path, is_folder):
    executable = is_folder or os.stat(path).st_mode & stat.S_IXUSR
    return 0o755 if executable else 0o644


def write_zip(stage, out, epoch):
    stamp = time.gmtime(max(epoch, ZIP_EPOCH))[:6]
    with zipfile.ZipFile(out, "w") as archive:
        for name, path, is_folder in entries(stage):
            info = zipfile.ZipInfo(name + ("/" if is_folder else ""), date_time=stamp)
            info.create_system = 3  # Unix, so that the modes below are read
            info.external_attr = ((stat.S_IFDIR if is_folder else stat.S_IFREG)
                                  | mode_of(path, is_folder)) << 16
            if is_folder:
                archive.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)


def write_tar_gz(stage, out, epoch):
    with open(out, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, path, is_folder in entries(stage):
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE if is_folder else tarfile.REGTYPE
            info.mode = mode_of(path, is_folder)
            info.mtime = epoch
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if is_folder:
                archive.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, "rb") as f:
                    archive.addfile(info, f)


def archive(args):
    epoch = source_date_epoch(args.source)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    if args.out.endswith(".zip"):
        write_zip(args.stage, args.out, epoch)
    elif args.out.endswith(".tar.gz"):
        write_tar_gz(args.stage, args.out, epoch)
    else:
        sys.exit(f"make_package.py: no archive format for {args.out}")


def gzip_bytes(data):
    """gzip -9n: the most compression, no name and no time in the header."""
    buffer = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=buffer, mtime=0, compresslevel=9) as gz:
        gz.write(data)
    return buffer.getvalue()


def put(root, relative, data, mode):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def put_link(root, relative, target):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def deb(args):
    epoch = source_date_epoch(args.source)
    packaging = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "root")
        for program in PROGRAMS:
            binary = os.path.join(work, program)
            shutil.copy(os.path.join(args.programs, program), binary)
            # As dh_strip does for a program.
            subprocess.run([args.strip, "--remove-section=.comment", "--remove-section=.note",
                            binary], check=True)
            with open(binary, "rb") as f:
                put(root, f"usr/bin/{program}", f.read(), 0o755)
        for script in SCRIPTS:
            with open(os.path.join(args.programs, script), "rb") as f:
                put(root, f"usr/bin/{script}", f.read(), 0o755)
        with open(args.unit, "rb") as f:
            put(root, "lib/systemd/system/horlo@.service", f.read(), 0o644)
        with open(args.man, "rb") as f:
            put(root, "usr/share/man/man1/horlo.1.gz", gzip_bytes(f.read()), 0o644)
        for program in PROGRAMS[1:] + SCRIPTS:
            put_link(root, f"usr/share/man/man1/{program}.1.gz", "horlo.1.gz")
        with open(os.path.join(packaging, "debian", "copyright"), "rb") as f:
            put(root, "usr/share/doc/horlo/copyright", f.read(), 0o644)
        with open(os.path.join(args.programs, "NOTICES"), "rb") as f:
            put(root, "usr/share/doc/horlo/NOTICES", f.read(), 0o644)
        with open(os.path.join(packaging, "debian", "changelog"), "rb") as f:
            put(root, "usr/share/doc/horlo/changelog.gz", gzip_bytes(f.read()), 0o644)
        with open(os.path.join(packaging, "debian", "lintian-overrides"), "rb") as f:
            put(root, "usr/share/lintian/overrides/horlo", f.read(), 0o644)

        files = [(name, path) for name, path, is_folder in entries(root)
                 if not is_folder and not os.path.islink(path)]
        # Installed-Size as dpkg-gencontrol counts it: KiB, each file rounded
        # up, and one for each folder and link.
        size = sum((os.path.getsize(path) + 1023) // 1024 for _, path in files) + \
            sum(1 for _, path, is_folder in entries(root) if is_folder or os.path.islink(path))
        md5sums = "".join(f"{hashlib.md5(open(path, 'rb').read()).hexdigest()}  {name}\n"
                          for name, path in files)
        with open(os.path.join(packaging, "debian", "control.in")) as f:
            control = f.read()
        for key, value in (("VERSION", args.version), ("ARCHITECTURE", args.architecture),
                           ("INSTALLED_SIZE", str(size))):
            control = control.replace(f"@{key}@", value)
        put(root, "DEBIAN/control", control.encode(), 0o644)
        put(root, "DEBIAN/md5sums", md5sums.encode(), 0o644)
        # What Debian's packages with systemd units do on install, upgrade
        # and removal (reload systemd, restart or stop the instances).
        for script in ("postinst", "prerm", "postrm"):
            with open(os.path.join(packaging, "debian", script), "rb") as f:
                put(root, f"DEBIAN/{script}", f.read(), 0o755)

        for name, path, is_folder in entries(root) + [(".", root, True)]:
            if is_folder:
                os.chmod(path, 0o755)
            os.utime(path, (epoch, epoch), follow_symlinks=False)
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
        # One compressor thread: the same bytes on a machine of any size.
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "-z9", "--threads-max=1",
                        "--build", root, args.out], check=True, env=env, stdout=subprocess.DEVNULL)


# The image's user: numeric, not root, the number distroless images use.
IMAGE_USER = 65532
# The image's health check, in seconds: horlo-check every 5 s (every 1 s
# during the first 10 s, where the engine knows StartInterval, Docker 25 and
# later), 3 s at most each, unhealthy after 3 failures in a row; failures
# during the first 10 s do not count.
HEALTH_INTERVAL_S = 5
HEALTH_TIMEOUT_S = 3
HEALTH_START_PERIOD_S = 10
HEALTH_START_INTERVAL_S = 1
HEALTH_RETRIES = 3
NANOSECONDS = 1_000_000_000
# Each image archive's architecture, as its file name says it, and the
# platform an image for it declares.
IMAGE_PLATFORMS = {
    "amd64": {"architecture": "amd64", "os": "linux"},
    "arm64": {"architecture": "arm64", "os": "linux", "variant": "v8"},
    "armv7": {"architecture": "arm", "os": "linux", "variant": "v7"},
}


def image_files(programs, source, zoneinfo):
    """(path in the image, bytes or None for a folder or the link's target,
    mode, owner, kind) for everything the image holds: the programs, the
    licence and the notices, the zone database without its right/ and
    posix/ copies, the users, and /tribes, owned by the image's user."""
    users = {"etc/passwd": f"root:x:0:0:root:/root:/sbin/nologin\n"
                           f"nonroot:x:{IMAGE_USER}:{IMAGE_USER}:nonroot:/tribes:/sbin/nologin\n",
             "etc/group": f"root:x:0:\nnonroot:x:{IMAGE_USER}:\n"}
    files = [("etc", None, 0o755, 0, "folder"), ("tribes", None, 0o755, IMAGE_USER, "folder"),
             ("usr", None, 0o755, 0, "folder"), ("usr/bin", None, 0o755, 0, "folder"),
             ("usr/share", None, 0o755, 0, "folder"), ("usr/share/zoneinfo", None, 0o755, 0, "folder"),
             ("usr/share/doc", None, 0o755, 0, "folder"),
             ("usr/share/doc/horlo", None, 0o755, 0, "folder")]
    files += [(name, text.encode(), 0o644, 0, "file") for name, text in users.items()]
    for program in PROGRAMS:
        with open(os.path.join(programs, program), "rb") as f:
            files.append((f"usr/bin/{program}", f.read(), 0o755, 0, "file"))
    # Where distroless images keep them.
    for name, path in [("LICENSE", os.path.join(source, "LICENSE"))] + \
            [(name, os.path.join(programs, name)) for name in NOTICES]:
        with open(path, "rb") as f:
            files.append((f"usr/share/doc/horlo/{name}", f.read(), 0o644, 0, "file"))
    for name, path, is_folder in entries(zoneinfo):
        if name.split(os.sep)[0] in ("right", "posix"):
            continue
        inside = "usr/share/zoneinfo/" + name.replace(os.sep, "/")
        if os.path.islink(path):
            target = os.readlink(path)
            # Only links within the database (not localtime, which points
            # at /etc/localtime).
            if os.path.isabs(target) or not os.path.realpath(path).startswith(
                    os.path.realpath(zoneinfo) + os.sep):
                continue
            files.append((inside, target.encode(), 0o777, 0, "link"))
        elif is_folder:
            files.append((inside, None, 0o755, 0, "folder"))
        else:
            with open(path, "rb") as f:
                files.append((inside, f.read(), 0o644, 0, "file"))
    return sorted(files)


def tar_bytes(members, epoch):
    """An uncompressed tar of (name, bytes or link target, mode, owner, kind),
    in the order given, every entry's time `epoch`."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data, mode, owner, kind in members:
            info = tarfile.TarInfo(name)
            info.mode = mode
            info.mtime = epoch
            info.uid = info.gid = owner
            if kind == "folder":
                info.type = tarfile.DIRTYPE
                archive.addfile(info)
            elif kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = data.decode()
                archive.addfile(info)
            else:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def copyright_source(source):
    with open(os.path.join(source, "packaging", "debian", "copyright")) as f:
        for line in f:
            if line.startswith("Source:"):
                return line.split(":", 1)[1].strip()
    sys.exit("make_package.py: packaging/debian/copyright names no Source")


def image(args):
    """One image in an archive that docker load (manifest.json, as docker
    save writes it) and the OCI tools (index.json, oci-layout) both read,
    sharing one set of blobs."""
    epoch = source_date_epoch(args.source)
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
    platform = IMAGE_PLATFORMS[args.architecture]
    layer = tar_bytes(image_files(args.programs, args.source, args.zoneinfo), epoch)
    layer_digest = "sha256:" + hashlib.sha256(layer).hexdigest()
    labels = {
        "org.opencontainers.image.created": created,
        "org.opencontainers.image.description": "Publishes the local time to Tribes: rewrites "
                                                "config/QVSTimeLog.cs in /tribes every second",
        "org.opencontainers.image.licenses": "MIT",
        "org.opencontainers.image.source": copyright_source(args.source),
        "org.opencontainers.image.title": "Horlo",
        "org.opencontainers.image.version": args.version,
    }
    config = canonical_json({
        **platform,
        "created": created,
        "config": {
            "User": f"{IMAGE_USER}:{IMAGE_USER}",
            "Entrypoint": ["/usr/bin/horlo"],
            "WorkingDir": "/tribes",
            "Volumes": {"/tribes": {}},
            "StopSignal": "SIGTERM",
            # Docker's health check: horlo-check in /tribes. Healthy from
            # the first whole file on, checked every few seconds; a file that
            # stays stale for three checks in a row is unhealthy. (Podman
            # reads none from an OCI image: the containers page gives it
            # the same one.)
            "Healthcheck": {
                "Test": ["CMD", "/usr/bin/horlo-check"],
                "Interval": HEALTH_INTERVAL_S * NANOSECONDS,
                "Timeout": HEALTH_TIMEOUT_S * NANOSECONDS,
                "StartPeriod": HEALTH_START_PERIOD_S * NANOSECONDS,
                "StartInterval": HEALTH_START_INTERVAL_S * NANOSECONDS,
                "Retries": HEALTH_RETRIES,
            },
            "Labels": labels,
        },
        "rootfs": {"type": "layers", "diff_ids": [layer_digest]},
        "history": [{"created": created, "created_by": "packaging/make_package.py image"}],
    })
    config_digest = "sha256:" + hashlib.sha256(config).hexdigest()
    manifest = canonical_json({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": config_digest, "size": len(config)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                    "digest": layer_digest, "size": len(layer)}],
        "annotations": {"org.opencontainers.image.created": created},
    })
    manifest_digest = "sha256:" + hashlib.sha256(manifest).hexdigest()
    # Each processor's archive names its image by version and processor,
    # so that loading another processor's archive never takes the name of
    # the machine's own image. The plain version names the index of all
    # three (image_index), as a registry serves it.
    tag = f"{args.version}-{args.architecture}"
    name = f"docker.io/library/horlo:{tag}"
    index = canonical_json({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                       "digest": manifest_digest, "size": len(manifest), "platform": platform,
                       "annotations": {"io.containerd.image.name": name,
                                       "org.opencontainers.image.ref.name": name}}],
    })

    def blob(digest):
        return "blobs/sha256/" + digest.split(":", 1)[1]
    docker_manifest = canonical_json([{"Config": blob(config_digest),
                                       "RepoTags": [f"horlo:{tag}"],
                                       "Layers": [blob(layer_digest)]}])
    members = [("blobs", None, 0o755, 0, "folder"), ("blobs/sha256", None, 0o755, 0, "folder"),
               (blob(config_digest), config, 0o644, 0, "file"),
               (blob(layer_digest), layer, 0o644, 0, "file"),
               (blob(manifest_digest), manifest, 0o644, 0, "file"),
               ("index.json", index, 0o644, 0, "file"),
               ("manifest.json", docker_manifest, 0o644, 0, "file"),
               ("oci-layout", canonical_json({"imageLayoutVersion": "1.0.0"}), 0o644, 0, "file")]
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "wb") as f:
        f.write(tar_bytes(sorted(members), epoch))


def read_member(archive, name):
    with archive.extractfile(name) as f:
        return f.read()


def image_index(args):
    """The three processors' images as one OCI image layout: blobs/ holds
    every image's blobs and an image index of the three manifests, each
    with its platform, and index.json names that index by the version, as
    skopeo, podman and a registry read it. The digests that users can pin,
    the index's and each platform's, go to --digests; a registry that is
    given these bytes unchanged serves the same ones."""
    epoch = source_date_epoch(args.source)
    blobs = {}
    manifests = []
    for path in args.images:
        with tarfile.open(path) as archive:
            index = json.loads(read_member(archive, "index.json"))
            for member in archive.getmembers():
                if member.isfile() and member.name.startswith("blobs/sha256/"):
                    blobs[member.name] = read_member(archive, member.name)
        for descriptor in index["manifests"]:
            manifests.append({key: descriptor[key] for key in ("mediaType", "digest", "size",
                                                               "platform")})
    order = [IMAGE_PLATFORMS[name] for name in sorted(IMAGE_PLATFORMS)]
    manifests.sort(key=lambda m: order.index(m["platform"]))
    if [m["platform"] for m in manifests] != order:
        sys.exit(f"make_package.py: image-index needs one image of each of "
                 f"{', '.join(sorted(IMAGE_PLATFORMS))}, given {', '.join(args.images)}")
    image_list = canonical_json({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": manifests,
    })
    list_digest = "sha256:" + hashlib.sha256(image_list).hexdigest()
    blobs["blobs/sha256/" + list_digest.split(":", 1)[1]] = image_list
    name = f"docker.io/library/horlo:{args.version}"
    layout_index = canonical_json({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.index.v1+json",
        "manifests": [{"mediaType": "application/vnd.oci.image.index.v1+json",
                       "digest": list_digest, "size": len(image_list),
                       "annotations": {"io.containerd.image.name": name,
                                       "org.opencontainers.image.ref.name": args.version}}],
    })
    members = [("blobs", None, 0o755, 0, "folder"), ("blobs/sha256", None, 0o755, 0, "folder"),
               ("index.json", layout_index, 0o644, 0, "file"),
               ("oci-layout", canonical_json({"imageLayoutVersion": "1.0.0"}), 0o644, 0, "file")]
    members += [(blob, data, 0o644, 0, "file") for blob, data in blobs.items()]
    with open(args.out, "wb") as f:
        f.write(tar_bytes(sorted(members), epoch))

    def platform_name(platform):
        return "/".join(platform[key] for key in ("os", "architecture", "variant")
                        if key in platform)
    lines = [f"# horlo:{args.version}: the index, for every processor, "
             f"and each processor's image\n",
             f"{list_digest}  index\n"]
    lines += [f"{m['digest']}  {platform_name(m['platform'])}\n" for m in manifests]
    with open(args.digests, "w") as f:
        f.writelines(lines)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("archive")
    one.add_argument("--source", required=True)
    one.add_argument("--out", required=True)
    one.add_argument("stage")
    one.set_defaults(run=archive)
    two = commands.add_parser("deb")
    for option in ("--source", "--version", "--architecture", "--programs", "--unit", "--man",
                   "--strip", "--out"):
        two.add_argument(option, required=True)
    two.set_defaults(run=deb)
    three = commands.add_parser("image")
    for option in ("--source", "--version", "--programs", "--zoneinfo", "--out"):
        three.add_argument(option, required=True)
    three.add_argument("--architecture", required=True, choices=sorted(IMAGE_PLATFORMS))
    three.set_defaults(run=image)
    four = commands.add_parser("image-index")
    for option in ("--source", "--version", "--out", "--digests"):
        four.add_argument(option, required=True)
    four.add_argument("images", nargs="+")
    four.set_defaults(run=image_index)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
