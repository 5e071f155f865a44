#!/usr/bin/env python3
"""Runs Horlo, a minimal C reference publisher and a shell loop side by side,
each in a fresh scratch Tribes folder, and reports what a steady cycle costs.

    python3 bench/compare.py [--build build/release] [--cycles 60] [--out DIR]
                             [--windows EXE...]

Writes DIR/table.md, DIR/intervals.dat and DIR/intervals.png (gnuplot).
With --windows, also the exes' sizes and their start-up to the first file
under Wine (information only: Wine is not Windows), in the Wine prefix that
WINEPREFIX names.
Needs strace and gnuplot (Debian: strace, gnuplot-nox).
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COMPLETE_SIZE = 324  # the file with a four-digit year


def publishers(build):
    bench = os.path.join(build, "bench")
    return [
        ("horlo (as built: -static)", [os.path.join(build, "horlo")]),
        ("horlo, dynamic", [os.path.join(build, "horlo-dynamic")]),
        ("horlo, as in the Debian package (-static-libstdc++ -static-libgcc)", [os.path.join(build, "horlo-deb")]),
        # With TZ set, the C library no longer looks at /etc/localtime every
        # cycle (env(1) execs the program, so it is the same process).
        ("horlo, TZ set (no zone check per cycle)", ["/usr/bin/env", "TZ=UTC0", os.path.join(build, "horlo")]),
        ("C reference", [os.path.join(bench, "reference_publisher")]),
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


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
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
    result["hwm_kib"] = vm_hwm_kib(process.pid)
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
    sleep_end = None
    with open(trace) as f:
        for line in f:
            match = SYSCALL.match(line)
            if not match:
                continue
            stamp, name, rest = float(match[2]), match[3], match[4]
            if name in ("openat", "open") and "QVSTimeLog.cs" in rest and "O_TRUNC" in rest:
                if starts:
                    counts.append(count)
                starts.append(stamp)
                count = 0
            count += 1
            if name == "clock_nanosleep" and match[5] and argv[0] != "/bin/sh":
                if sleep_end is not None:
                    works.append((stamp - sleep_end) * 1000)
                sleep_end = stamp + float(match[5])
    intervals = [(b - a) * 1000 for a, b in zip(starts, starts[1:])]
    steady = slice(2, 2 + cycles)
    result["syscalls"] = statistics.median(counts[steady]) if counts else 0
    result["syscalls_max"] = max(counts[steady]) if counts else 0
    result["intervals"] = intervals[steady]
    result["work_ms"] = statistics.median(works[2:]) if works else None
    shutil.rmtree(folder)


def pe_machine(exe):
    """The Machine field of a PE file: 0x8664 for x86-64, 0x14c for i386."""
    with open(exe, "rb") as f:
        data = f.read(4096)
    header = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[header + 4:header + 6], "little")


def windows_rows(exes, runs):
    """Sizes of the exes and their start-up under Wine, as a second table."""
    subprocess.run(["wineserver", "-p"], check=True)  # keep one server for every start
    rows = ["| Windows exe | size (bytes) | stripped (bytes) | first complete file under Wine (ms) |",
            "|---|---|---|---|"]
    for exe in map(os.path.abspath, exes):
        stripped = os.path.join(tempfile.mkdtemp(prefix="horlo-strip-"), "horlo.exe")
        triple = "x86_64-w64-mingw32" if pe_machine(exe) == 0x8664 else "i686-w64-mingw32"
        subprocess.run([f"{triple}-strip", "-o", stripped, exe], check=True)
        first_file_ms(["wine", exe], 1)  # the first start loads Wine's own files
        rows.append(f"| {os.path.relpath(exe)} | {os.path.getsize(exe)} | {os.path.getsize(stripped)} "
                    f"| {first_file_ms(['wine', exe], runs):.1f} |")
        shutil.rmtree(os.path.dirname(stripped))
    subprocess.run(["wineserver", "-k"], check=False)
    return rows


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
    parser.add_argument("--windows", nargs="*", default=[])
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

    reference = results["C reference"]
    ref_cpu = cpu_per_cycle("C reference")[0]
    ref_hwm = median_of("C reference", "hwm_kib")
    rows = ["| publisher | CPU per steady cycle (µs), median (lowest–highest) | × reference "
            "| system calls per steady cycle (max) "
            "| peak RSS (KiB) | × reference | first complete file (ms) | × reference "
            "| median cycle-start interval (ms) | median work (ms) |",
            "|---|---|---|---|---|---|---|---|---|---|"]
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
                    f"| {t['syscalls']:g} ({t['syscalls_max']}) "
                    f"| {hwm_text} | {hwm / ref_hwm:.2f} "
                    f"| {r['first_ms']:.2f} | {r['first_ms'] / reference['first_ms']:.2f} "
                    f"| {statistics.median(t['intervals']):.3f} | {work} |")
    notes = [
        "",
        f"Machine: {machine()}. {args.cycles} steady cycles each, all publishers side by side,"
        f" {args.instances} copies of each in the untraced run (CPU and memory: their median).",
        "CPU: /proc/PID/schedstat between two moments in the pauses, divided by the cycles between them;"
        " for the shell loop, rusage with its children over the whole run per second, times the median"
        " cycle length.",
        "System calls, intervals and work: from `strace -f -ttt -T`, one copy of each side by side"
        " before the untraced copies;"
        " work is the time from the end of one sleep to the start of the next.",
        "First complete file: median of "
        f"{args.first_runs} starts, from just before the start to the first complete file seen by a busy poll.",
    ]
    if args.windows:
        rows_windows = windows_rows(args.windows, args.first_runs)
        notes += [""] + rows_windows
    table = "\n".join(rows + notes) + "\n"
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(table)
    print(table)

    data = os.path.join(args.out, "intervals.dat")
    plotted = [entries[0][0], "C reference", "shell loop"]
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
    print(f"wrote {os.path.join(args.out, 'table.md')} and {png}", file=sys.stderr)


if __name__ == "__main__":
    main()
