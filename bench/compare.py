#!/usr/bin/env python3
"""Runs Horlo as its release packages carry it, two minimal C reference
publishers (one that truncates the file at the open, as the first design
did, and one that writes over it in place and cuts it at the end, as Horlo
does) and a shell loop side by side, each in a fresh scratch Tribes folder,
and reports what a steady cycle costs; with --windows, also each shipped
horlo.exe against the two Windows references under Wine.

    python3 bench/compare.py [--build build/release] [--cycles 60] [--out DIR]
                             [--windows build/win64 build/win32] [--page docs/performance.md]

Writes DIR/table.md, DIR/intervals.dat and DIR/intervals.png (gnuplot), and
with --page writes the figures into that page, between its bench markers.
Needs strace, gnuplot and dpkg-deb (Debian: strace, gnuplot-nox, dpkg), and
wine for --windows.
"""

import argparse
import glob
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
COMPLETE_SIZE = 324  # the file with a four-digit year
TARBALL = "horlo, the tarball's program (static)"
DEB = "horlo, the Debian package's program"
REFERENCE = "C reference"  # truncates at the open
IN_PLACE = "C reference, in place"  # writes over, cuts at the end
# What Horlo 1.0 measured, on this page before: its own program against the
# reference, with the same method.
HORLO_1_0 = {"syscalls": 18, "cpu_ratio": 1.05, "hwm_ratio": 0.61}


def shipped_programs(build):
    """The native program as the tarball and as the Debian package carry it."""
    packages = os.path.join(build, "packages")
    work = tempfile.mkdtemp(prefix="horlo-bench-shipped-")
    (tarball,) = glob.glob(os.path.join(packages, "horlo-*-linux-*.tar.gz"))
    (deb,) = glob.glob(os.path.join(packages, "horlo_*.deb"))
    with tarfile.open(tarball) as archive:
        archive.extract("horlo", os.path.join(work, "tarball"))
    subprocess.run(["dpkg-deb", "--extract", deb, os.path.join(work, "deb")], check=True)
    return os.path.join(work, "tarball", "horlo"), os.path.join(work, "deb", "usr", "bin", "horlo")


def publishers(build):
    bench = os.path.join(build, "bench")
    tarball_program, deb_program = shipped_programs(build)
    return [
        (TARBALL, [tarball_program]),
        (DEB, [deb_program]),
        # With TZ set, the C library no longer looks at /etc/localtime every
        # cycle (env(1) execs the program, so it is the same process).
        ("the tarball's program, TZ set (no zone check per cycle)",
         ["/usr/bin/env", "TZ=UTC0", tarball_program]),
        (REFERENCE, [os.path.join(bench, "reference_publisher")]),
        (IN_PLACE, [os.path.join(bench, "reference_publisher_in_place")]),
        ("shell loop", ["/bin/sh", os.path.join(HERE, "shell_publisher.sh")]),
    ]


def scratch_folder():
    folder = tempfile.mkdtemp(prefix="horlo-bench-")
    os.mkdir(os.path.join(folder, "config"))
    return folder


def log_path(folder):
    return os.path.join(folder, "config", "QVSTimeLog.cs")


def complete(path):
    try:
        if os.stat(path).st_size != COMPLETE_SIZE:
            return False
        with open(path, "rb") as f:
            data = f.read()
        return data.startswith(b"// Tribes") and data.endswith(b'";\r\n') and data.count(b"\r\n") == 14
    except OSError:
        return False


def first_file_ms(argv, runs):
    """Median time from just before the start to the first complete file."""
    times = []
    for _ in range(runs):
        folder = scratch_folder()
        path = log_path(folder)
        start = time.perf_counter()
        process = subprocess.Popen(argv, cwd=folder, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        polls = 0
        while not complete(path):
            polls += 1
            if polls % 1000 == 0 and process.poll() is not None:
                sys.exit(f"error: {' '.join(argv)} ended with status {process.returncode}")
        times.append((time.perf_counter() - start) * 1000)
        process.kill()
        process.wait()
        shutil.rmtree(folder)
    return statistics.median(times)


def schedstat_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def status_kib(pid, key):
    """A memory figure of /proc/PID/status, such as VmHWM or VmRSS, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def untraced_run(argv, cycles, result):
    """CPU per steady cycle, peak memory."""
    folder = scratch_folder()
    process = subprocess.Popen(argv, cwd=folder, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    while not complete(log_path(folder)):
        if process.poll() is not None:
            raise RuntimeError(f"{' '.join(argv)} ended with status {process.returncode}")
        time.sleep(0.001)
    first = time.monotonic()
    # Samples in the middle of the pauses, two cycles in and `cycles` later.
    time.sleep(1.5)
    cpu_before = schedstat_ns(process.pid)
    time.sleep(cycles)
    cpu_after = schedstat_ns(process.pid)
    result["hwm_kib"] = status_kib(process.pid, "VmHWM")
    result["cpu_self_us"] = (cpu_after - cpu_before) / cycles / 1000
    ended = time.monotonic()
    process.kill()
    _, _, usage = os.wait4(process.pid, 0)
    # rusage counts the children a shell has waited for, date(1) and sleep(1).
    result["cpu_rusage_us_per_s"] = (usage.ru_utime + usage.ru_stime) * 1e6 / (ended - start)
    result["child_maxrss_kib"] = usage.ru_maxrss
    result["first_s"] = first - start
    shutil.rmtree(folder)


SYSCALL = re.compile(r"^(\d+)\s+(\d+\.\d+) (\w+)\((.*?)(?:<(\d+\.\d+)>)?$")


def traced_run(argv, cycles, result):
    """System calls per steady cycle and the cycle-start intervals, from strace."""
    folder = scratch_folder()
    trace = os.path.join(folder, "strace.txt")
    # A group of its own: killing strace alone would let the publisher run on.
    process = subprocess.Popen(["strace", "-f", "-qq", "-ttt", "-T", "-o", trace, *argv], cwd=folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(cycles + 4)
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    starts, counts, works, count = [], [], [], 0
    names, cycle_names = [], []
    sleep_end = None
    with open(trace) as f:
        for line in f:
            match = SYSCALL.match(line)
            if not match:
                continue
            stamp, name, rest = float(match[2]), match[3], match[4]
            # A cycle begins where the file is opened for its rewrite.
            if name in ("openat", "open") and "QVSTimeLog.cs" in rest:
                if starts:
                    counts.append(count)
                    cycle_names.append(names)
                starts.append(stamp)
                count, names = 0, []
            count += 1
            names.append(name)
            if name == "clock_nanosleep" and match[5] and argv[0] != "/bin/sh":
                if sleep_end is not None:
                    works.append((stamp - sleep_end) * 1000)
                sleep_end = stamp + float(match[5])
    intervals = [(b - a) * 1000 for a, b in zip(starts, starts[1:])]
    steady = slice(2, 2 + cycles)
    result["syscalls"] = statistics.median(counts[steady]) if counts else 0
    result["syscalls_max"] = max(counts[steady]) if counts else 0
    result["cycle_calls"] = cycle_names[2] if len(cycle_names) > 2 else []
    result["intervals"] = intervals[steady]
    result["work_ms"] = statistics.median(works[2:]) if works else None
    shutil.rmtree(folder)


def make_prefix(template, path):
    """A Wine prefix of its own, so that its exe gets a wineserver of its own:
    the template's files linked, but for the registry, which Wine writes."""
    subprocess.run(["cp", "-al", template, path], check=True)
    for registry in glob.glob(os.path.join(path, "*.reg")):
        shutil.copy(registry, registry + ".copy")
        os.replace(registry + ".copy", registry)


def wine_processes(prefix):
    """{PID: command line} of the processes that run in a Wine prefix."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"WINEPREFIX={prefix}".encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found[int(pid)] = f.read().replace(b"\0", b" ").decode(errors="replace").lower()
        except OSError:
            continue
    return found


def process_cpu_ns(pid):
    """Time on CPU of all of a process's threads, from schedstat."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def wine_run(exe, template, cycles, result):
    """CPU per second of an exe and of its own wineserver, and the exe's
    resident memory, in a prefix and a Tribes folder of its own."""
    folder = scratch_folder()
    prefix = os.path.join(folder, "wineprefix")
    make_prefix(template, prefix)
    shutil.copy(exe, folder)
    name = os.path.basename(exe).lower()
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    process = subprocess.Popen(["wine", name], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not complete(log_path(folder)):
        if process.poll() is not None:
            raise RuntimeError(f"{exe} ended with status {process.returncode}")
        time.sleep(0.01)
    time.sleep(1.5)  # into the pause after a steady cycle or two
    running = wine_processes(prefix)
    (exe_pid,) = [pid for pid, line in running.items() if name in line and "wineserver" not in line]
    (server_pid,) = [pid for pid, line in running.items() if "wineserver" in line]
    started = time.monotonic()
    before = process_cpu_ns(exe_pid), process_cpu_ns(server_pid)
    time.sleep(cycles)
    after = process_cpu_ns(exe_pid), process_cpu_ns(server_pid)
    seconds = time.monotonic() - started
    result["exe_us_per_s"] = (after[0] - before[0]) / seconds / 1000
    result["server_us_per_s"] = (after[1] - before[1]) / seconds / 1000
    result["rss_kib"] = status_kib(exe_pid, "VmRSS")
    process.kill()
    process.wait()
    subprocess.run(["wineserver", "-k"], env=env, check=False)
    shutil.rmtree(folder)


def windows_rows(builds, cycles, instances):
    """Each shipped horlo.exe against the Windows reference under Wine, all
    side by side, `instances` copies of each; a table and its targets."""
    work = tempfile.mkdtemp(prefix="horlo-bench-wine-")
    template = os.path.join(work, "template")
    env = dict(os.environ, WINEPREFIX=template, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    subprocess.run(["wineboot", "-i"], env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    pairs = []
    for build in builds:
        (package,) = glob.glob(os.path.join(build, "packages", "horlo-*-win*.zip"))
        width = re.search(r"-(win\d\d)\.zip$", package).group(1)
        unpacked = os.path.join(work, width)
        with zipfile.ZipFile(package) as archive:
            archive.extract("horlo.exe", unpacked)
        pairs.append((width, {"horlo.exe": os.path.join(unpacked, "horlo.exe"),
                              "reference": os.path.join(build, "bench", "reference_publisher.exe"),
                              "in-place reference": os.path.join(
                                  build, "bench", "reference_publisher_in_place.exe")}))
    runs = [(width, kind, exe, {}) for width, exes in pairs for kind, exe in exes.items()
            for _ in range(instances)]
    threads = [threading.Thread(target=wine_run, args=(exe, template, cycles, result))
               for _, _, exe, result in runs]
    for thread in threads:
        thread.start()
        time.sleep(1.0 / len(threads))
    for thread in threads:
        thread.join()

    def median(width, kind, key):
        return statistics.median(r[key] for w, k, _, r in runs if (w, k) == (width, kind))

    rows = ["| Windows exe | CPU per second (µs): exe + its wineserver | × reference "
            "| × in-place reference | resident (KiB) | × reference | size as packaged (bytes) |",
            "|---|---|---|---|---|---|---|"]
    targets = []
    for width, exes in pairs:
        cpu = {kind: median(width, kind, "exe_us_per_s") + median(width, kind, "server_us_per_s")
               for kind in exes}
        rss = {kind: median(width, kind, "rss_kib") for kind in exes}
        for kind, exe in exes.items():
            split = (f"{median(width, kind, 'exe_us_per_s'):.0f} + "
                     f"{median(width, kind, 'server_us_per_s'):.0f}")
            rows.append(f"| {width} {kind} | {cpu[kind]:.0f} ({split}) | {cpu[kind] / cpu['reference']:.2f} "
                        f"| {cpu[kind] / cpu['in-place reference']:.2f} "
                        f"| {rss[kind]:g} | {rss[kind] / rss['reference']:.2f} "
                        f"| {os.path.getsize(exe) if kind == 'horlo.exe' else ''} |")
        targets.append(target_row(f"{width}: CPU, exe and wineserver, at most 1.0 × the truncating "
                                  "reference",
                                  f"{cpu['horlo.exe'] / cpu['reference']:.2f} ×",
                                  cpu["horlo.exe"] <= 1.0 * cpu["reference"]))
        targets.append(target_row(f"{width}: CPU, exe and wineserver, at most 1.15 × the in-place "
                                  "reference",
                                  f"{cpu['horlo.exe'] / cpu['in-place reference']:.2f} ×",
                                  cpu["horlo.exe"] <= 1.15 * cpu["in-place reference"]))
        targets.append(target_row(f"{width}: resident memory at most 1.25 × the reference",
                                  f"{rss['horlo.exe'] / rss['reference']:.2f} ×",
                                  rss["horlo.exe"] <= 1.25 * rss["reference"]))
    shutil.rmtree(work)
    return rows, targets


def target_row(target, figure, met):
    return f"| {target} | {figure} | {'yes' if met else 'no'} |"


def benchmark_rows(build):
    """The Google Benchmark pieces of a cycle, as a table."""
    out = subprocess.run([os.path.join(build, "bench", "horlo_bench"), "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    names = {"BM_TwoDigitText": "`twoDigitText`",
             "BM_ReadClockFields": "`readClockFields` (one `time`, one `localtime` with its zone check)",
             "BM_TimeLogLines": "`timeLogLines` (the fourteen lines)",
             "BM_Cycle": "a whole cycle's work (`readClockFields`, then `writeTimeLog` into a scratch folder)"}
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}

    def readable(value, unit):
        ns = value * scale[unit]
        for name, size in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
            if ns >= size:
                return f"{ns / size:.3g} {name}"
        return f"{ns:.3g} ns"
    rows = ["| benchmark | time | CPU |", "|---|---|---|"]
    for bench in json.loads(out)["benchmarks"]:
        unit = bench["time_unit"]
        rows.append(f"| {names.get(bench['name'], bench['name'])} | {readable(bench['real_time'], unit)} "
                    f"| {readable(bench['cpu_time'], unit)} |")
    return rows


def write_page(page, blocks):
    """Puts each block between `<!-- bench:NAME -->` and `<!-- /bench -->` in
    the page."""
    with open(page) as f:
        text = f.read()
    for name, lines in blocks.items():
        marker = re.compile(rf"(<!-- bench:{name} -->\n).*?(<!-- /bench -->)", re.DOTALL)
        if not marker.search(text):
            sys.exit(f"error: {page} has no bench:{name} block")
        text = marker.sub(lambda m: m.group(1) + "\n".join(lines) + "\n" + m.group(2), text)
    with open(page, "w") as f:
        f.write(text)


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    kernel = os.uname().release
    return f"{model}, {os.cpu_count()} CPUs, Linux {kernel}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    parser.add_argument("--cycles", type=int, default=60)
    parser.add_argument("--first-runs", type=int, default=21)
    # Copies of one program side by side differ by up to a fifth in CPU, so
    # each figure of the untraced run is the median of several copies.
    parser.add_argument("--instances", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(HERE, "..", "build", "bench-results"))
    parser.add_argument("--windows", nargs="*", default=[],
                        help="Windows build folders, whose zip and reference exe run under Wine")
    parser.add_argument("--page", help="a page to write the figures into, such as docs/performance.md")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for tool in ("strace", "gnuplot"):
        if not shutil.which(tool):
            sys.exit(f"error: {tool} is missing (Debian: apt-get install strace gnuplot-nox)")

    entries = publishers(os.path.abspath(args.build))
    results = {name: {} for name, _ in entries}

    print("start-up to the first complete file ...", file=sys.stderr)
    for name, argv in entries:
        results[name]["first_ms"] = first_file_ms(argv, args.first_runs)

    print(f"{args.cycles} cycles of each, side by side ...", file=sys.stderr)
    # The traced runs first, by themselves, so that the many untraced copies
    # do not disturb the intervals; then the untraced copies, interleaved.
    # Each phase starts its processes at even steps through one second, so
    # that no two cycles meet: cycles that wake together contend in the
    # kernel, and whichever starts first pays the most.
    for name, argv in entries:
        results[name]["traced"] = {}
        results[name]["untraced"] = [{} for _ in range(args.instances)]
    traced_threads = [threading.Thread(target=traced_run, args=(argv, args.cycles, results[name]["traced"]))
                      for name, argv in entries]
    untraced_threads = [threading.Thread(target=untraced_run,
                                         args=(argv, args.cycles, results[name]["untraced"][copy]))
                        for copy in range(args.instances) for name, argv in entries]
    for threads in (traced_threads, untraced_threads):
        for thread in threads:
            thread.start()
            time.sleep(1.0 / len(threads))
        for thread in threads:
            thread.join()

    def cpu_per_cycle(name):
        """The median over the copies and, in brackets, the lowest and highest."""
        r = results[name]
        if name == "shell loop":
            # Its CPU per second, times the seconds a cycle takes.
            cycle_s = statistics.median(r["traced"]["intervals"]) / 1000
            values = [u["cpu_rusage_us_per_s"] * cycle_s for u in r["untraced"]]
        else:
            values = [u["cpu_self_us"] for u in r["untraced"]]
        return statistics.median(values), min(values), max(values)

    def median_of(name, key):
        return statistics.median(u[key] for u in results[name]["untraced"])

    reference = results[REFERENCE]
    ref_cpu = cpu_per_cycle(REFERENCE)[0]
    in_place_cpu = cpu_per_cycle(IN_PLACE)[0]
    ref_hwm = median_of(REFERENCE, "hwm_kib")
    rows = ["| publisher | CPU per steady cycle (µs), median (lowest–highest) | × reference "
            "| × in-place reference "
            "| system calls per steady cycle (max) "
            "| peak RSS (KiB) | × reference | first complete file (ms) | × reference "
            "| median cycle-start interval (ms) | median work (ms) |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, _ in entries:
        r = results[name]
        t = r["traced"]
        cpu, cpu_low, cpu_high = cpu_per_cycle(name)
        hwm = median_of(name, "hwm_kib")
        if name == "shell loop":
            hwm_text = f"{hwm:g} (sh); largest child {median_of(name, 'child_maxrss_kib'):g}"
        else:
            hwm_text = f"{hwm:g}"
        work = "" if t["work_ms"] is None else f"{t['work_ms']:.3f}"
        rows.append(f"| {name} | {cpu:.1f} ({cpu_low:.0f}–{cpu_high:.0f}) | {cpu / ref_cpu:.2f} "
                    f"| {cpu / in_place_cpu:.2f} "
                    f"| {t['syscalls']:g} ({t['syscalls_max']}) "
                    f"| {hwm_text} | {hwm / ref_hwm:.2f} "
                    f"| {r['first_ms']:.2f} | {r['first_ms'] / reference['first_ms']:.2f} "
                    f"| {statistics.median(t['intervals']):.3f} | {work} |")
    horlo = results[TARBALL]
    calls = horlo["traced"]["cycle_calls"]
    shell_cpu = cpu_per_cycle("shell loop")[0]
    cpu = cpu_per_cycle(TARBALL)[0]
    hwm = median_of(TARBALL, "hwm_kib")
    interval = statistics.median(horlo["traced"]["intervals"])
    slack = interval - 1000 - horlo["traced"]["work_ms"]
    targets = [
        "| target | figure | met |", "|---|---|---|",
        target_row("system calls per steady cycle at most 18",
                   f"{horlo['traced']['syscalls']:g}: " + ", ".join(
                       f"{calls.count(n)} `{n}`" if calls.count(n) > 1 else f"`{n}`"
                       for n in dict.fromkeys(calls)),
                   horlo["traced"]["syscalls"] <= 18)]
    for name in (TARBALL, DEB):
        value = cpu_per_cycle(name)[0]
        targets.append(target_row(f"CPU at most 0.6 × the truncating reference: {name}",
                                  f"{value / ref_cpu:.2f} × ({value:.1f} µs against {ref_cpu:.1f} µs)",
                                  value <= 0.6 * ref_cpu))
        targets.append(target_row(f"CPU at most 1.15 × the in-place reference: {name}",
                                  f"{value / in_place_cpu:.2f} × ({value:.1f} µs against "
                                  f"{in_place_cpu:.1f} µs)",
                                  value <= 1.15 * in_place_cpu))
    targets += [
        target_row("CPU at least 10 × below the shell loop", f"{shell_cpu / cpu:.1f} × below",
                   shell_cpu >= 10 * cpu),
        target_row("peak RSS at most 1.25 × the reference", f"{hwm / ref_hwm:.2f} × ({hwm:g} KiB "
                   f"against {ref_hwm:g} KiB)", hwm <= 1.25 * ref_hwm),
        target_row("first complete file within 2 × the reference's start-up",
                   f"{horlo['first_ms'] / reference['first_ms']:.2f} ×",
                   horlo["first_ms"] <= 2 * reference["first_ms"]),
        target_row("median cycle-start interval within 2 ms of 1000 ms plus the work",
                   f"{interval:.3f} − 1000 − {horlo['traced']['work_ms']:.3f} = {slack:.2f} ms",
                   abs(slack) <= 2),
    ]
    history = [
        f"Since 1.0: {HORLO_1_0['syscalls']} → {horlo['traced']['syscalls']:g} system calls per steady"
        f" cycle, CPU {HORLO_1_0['cpu_ratio']:.2f} → {cpu / ref_cpu:.2f} × the reference, peak RSS"
        f" {HORLO_1_0['hwm_ratio']:.2f} → {hwm / ref_hwm:.2f} × the reference (the tarball's program).",
    ]
    run = [
        f"Machine: {machine()}. {args.cycles} steady cycles each, all publishers side by side,"
        f" {args.instances} copies of each in the untraced run (CPU and memory: their median);"
        f" first complete file: median of {args.first_runs} starts.",
    ]
    blocks = {"run": run, "history": history, "linux": rows, "targets": targets,
              "pieces": benchmark_rows(os.path.abspath(args.build))}
    if args.windows:
        print(f"{args.cycles} cycles of each exe under Wine, side by side ...", file=sys.stderr)
        windows, windows_targets = windows_rows(args.windows, args.cycles, 3)
        blocks["windows"] = windows
        blocks["windows-targets"] = ["| target | figure | met |", "|---|---|---|"] + windows_targets
    table = "\n\n".join("\n".join(lines) for lines in blocks.values()) + "\n"
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(table)
    print(table)
    if args.page:
        write_page(args.page, blocks)

    data = os.path.join(args.out, "intervals.dat")
    plotted = [entries[0][0], REFERENCE, IN_PLACE, "shell loop"]
    with open(data, "w") as f:
        f.write("cycle " + " ".join(f'"{n}"' for n in plotted) + "\n")
        for i in range(args.cycles):
            values = []
            for n in plotted:
                intervals = results[n]["traced"]["intervals"]
                values.append(f"{intervals[i]:.3f}" if i < len(intervals) else "NaN")
            f.write(f"{i + 1} " + " ".join(values) + "\n")
    png = os.path.join(args.out, "intervals.png")
    script = (f'set terminal png size 900,500; set output "{png}";'
              'set title "Interval between cycle starts"; set xlabel "cycle"; set ylabel "ms";'
              'set key outside bottom center horizontal; set grid;'
              f'plot for [c=2:{len(plotted) + 1}] "{data}" using 1:c with linespoints title columnheader(c)')
    subprocess.run(["gnuplot", "-e", script], check=True)
    if args.page:
        shutil.copy(png, os.path.join(os.path.dirname(os.path.abspath(args.page)), "intervals.png"))
    print(f"wrote {os.path.join(args.out, 'table.md')} and {png}", file=sys.stderr)


if __name__ == "__main__":
    main()
