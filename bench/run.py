#!/usr/bin/env python3
"""Install speed and memory of Updater.exe beside the platform's floor.

Generates unpacked updates as the client leaves them (ready marker,
kdata\\version, the update proper) for four workloads, deterministically and
untimed, then times `Updater.exe -update` from a sample install against
bench_floor.exe (the same job with the same platform calls and nothing
else), and against the whole-file floor (bench_floor.exe -whole: each file
copied to a temporary name beside its destination, flushed and renamed over
it, then plain deletes), and against the native whole-file limit
(bench/native_whole.c, built here with the machine's gcc: copy, fsync,
rename, unlink, on one thread), interleaved round by round: updater,
whole-file floor, native whole-file limit, [floor, native cp + rm,]
updater, ... after a warm-up, each on a fresh copy of the tree. Each ratio
is the median of the ratios of the rounds, so that a round disturbed by
the rest of the machine counts once. The wineserver and every measured
program are pinned to the CPUs given (--cpu 13 or --cpu 13,14), so figures
are close to CPU time and repeatable. The updater runs on one thread, so
the native limit printed is that of one thread; there is no native run with
a pool's thread count to set beside it.

Peak memory is ru_maxrss of the wine64 process, reported by wait4: wine64
runs the Windows program in the process it starts, so that is the Windows
process's own peak.

Usage: bench/run.py [--pairs N] [--only WORKLOAD ...] [--cpu LIST] [--bin DIR] [--extras]

--extras adds the floor of CopyFileW in place (with the shell's delete) and
native `cp -r` + `rm -rf` to every round.

--bin takes the programs from a copy of build/mingw/bin, so that the build
can go on while the benchmark runs.
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "mingw")
BIN = os.path.join(BUILD, "bin")
WORK = os.path.join(BUILD, "bench")
PREFIX = os.path.join(BUILD, "bench-wineprefix")
WINE64 = "/usr/lib/wine/wine64"
NATIVE_SOURCE = os.path.join(ROOT, "bench", "native_whole.c")
NATIVE = os.path.join(WORK, "native_whole")
MB = 1 << 20

WORKLOADS = {
    # name: (description, generator)
    "typical": "about 150 files, 150 MB, folders three deep",
    "many-small": "20,000 files of 4 KiB in 400 folders",
    "few-large": "8 files of 128 MB",
    "one-folder": "5,000 files of 1 KiB in one folder",
    "huge-tree": "100,000 small files in 2,000 folders",
}


def env():
    e = dict(os.environ)
    e.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEARCH="win64", LANG="C.UTF-8",
             LC_ALL="C.UTF-8", TZ="UTC", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    return e


def write_file(path, size, block, salt):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        header = salt.encode()[:64].ljust(64, b".")
        f.write(header[:size])
        left = size - min(size, 64)
        while left > 0:
            piece = block[: min(left, len(block))]
            f.write(piece)
            left -= len(piece)


def generate(name):
    """The update of |name| under WORK/templates/name/kupdates/temp (once)."""
    base = os.path.join(WORK, "templates", name)
    root = os.path.join(base, "kupdates", "temp")
    done = os.path.join(base, ".complete")
    if os.path.exists(done):
        return base
    shutil.rmtree(base, ignore_errors=True)
    rng = random.Random(name)
    block = rng.randbytes(4 * MB)
    os.makedirs(os.path.join(root, "kdata"))
    open(os.path.join(root, "ready"), "wb").close()
    with open(os.path.join(root, "kdata", "version"), "wb") as f:
        text = "9.9.9".encode("utf-16-le")
        f.write(struct.pack("<iI", 99, len(text)) + text)
    if name == "typical":
        folders = ["bin", "bin/plugins", "bin/plugins/codecs", "res", "res/img", "res/img/hi",
                   "res/lang", "res/lang/extra", "docs"]
        weights = [rng.lognormvariate(0, 1.2) for _ in range(150)]
        scale = 150 * MB / sum(weights)
        for i, w in enumerate(weights):
            folder = folders[i % len(folders)] if i >= 10 else ""
            write_file(os.path.join(root, folder, "file%03d.bin" % i), int(w * scale), block,
                       "%s-%d" % (name, i))
    elif name == "many-small":
        for i in range(20000):
            folder = "d%02d/s%02d" % (i // 50 // 20, i // 50 % 20)
            write_file(os.path.join(root, folder, "f%05d.dat" % i), 4096, block, "%d" % i)
    elif name == "few-large":
        for i in range(8):
            write_file(os.path.join(root, "data", "pack%d.bin" % i), 128 * MB, block, "%d" % i)
    elif name == "one-folder":
        # Where a cost per file grows with the folder's size, this shows it.
        for i in range(5000):
            write_file(os.path.join(root, "data", "f%05d.dat" % i), 1024, block, "%d" % i)
    elif name == "huge-tree":
        for i in range(100000):
            folder = "d%02d/s%02d" % (i // 50 // 40, i // 50 % 40)
            write_file(os.path.join(root, folder, "f%06d.txt" % i), 100, block, "%d" % i)
    open(done, "w").close()
    return base


def fresh_run(template):
    """A sample install with a fresh copy of the update; returns its folder."""
    run = os.path.join(WORK, "run")
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(os.path.join(run, "app"))
    shutil.copy(os.path.join(BIN, "Updater.exe"), os.path.join(run, "app", "Updater.exe"))
    shutil.copy(os.path.join(BIN, "stand_in_client.exe"), os.path.join(run, "app", "Kestrin.exe"))
    subprocess.run(["cp", "-r", os.path.join(template, "kupdates"), run], check=True)
    subprocess.run(["sync"], check=True)
    return run


def timed(command, cwd, cpu):
    """Wall time in seconds and peak resident KiB of |command|, pinned."""
    start = time.perf_counter()
    process = subprocess.Popen(["taskset", "-c", cpu] + command, cwd=cwd, env=env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("bench: %s failed with %d" % (command, process.returncode))
    return elapsed, usage.ru_maxrss


def settle(run):
    """Waits for the relaunched stand-in client, so it costs the next run nothing."""
    record = os.path.join(run, "app", "client_record.txt")
    for _ in range(200):
        if os.path.exists(record):
            break
        time.sleep(0.02)
    time.sleep(0.2)


def run_updater(template, cpu, debug=False):
    run = fresh_run(template)
    command = [WINE64, "app\\Updater.exe", "-update"] + (["-debug"] if debug else [])
    result = timed(command, run, cpu)
    if os.path.exists(os.path.join(run, "kupdates")):
        sys.exit("bench: the updater left kupdates behind")
    settle(run)
    return result


def run_floor(template, cpu, whole=False):
    run = fresh_run(template)
    shutil.copy(os.path.join(BIN, "bench_floor.exe"), os.path.join(run, "floor.exe"))
    return timed([WINE64, "floor.exe"] + (["-whole"] if whole else []) + ["app\\"], run, cpu)


def run_native(template, cpu):
    run = fresh_run(template)
    script = "cp -r kupdates/temp/. app/ && rm -rf kupdates"
    return timed(["sh", "-c", script], run, cpu)


def build_native():
    """bench/native_whole.c compiled for this machine, when it is newer."""
    if (not os.path.exists(NATIVE) or
            os.path.getmtime(NATIVE) < os.path.getmtime(NATIVE_SOURCE)):
        subprocess.run(["gcc", "-O2", "-Wall", "-o", NATIVE, NATIVE_SOURCE], check=True)


def run_native_whole(template, cpu):
    run = fresh_run(template)
    return timed([NATIVE, "app/"], run, cpu)


def summary(values):
    return "%8.3f s  (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))


def measure(name, pairs, cpu, debug_too, extras):
    template = generate(name)
    print("\n== %s: %s" % (name, WORKLOADS[name]), flush=True)
    run_updater(template, cpu)  # warm-up: page cache, prefix, wineserver
    run_floor(template, cpu, whole=True)
    run_native_whole(template, cpu)
    updater, whole, native_whole, floor, native, debug = [], [], [], [], [], []
    for _ in range(pairs):
        updater.append(run_updater(template, cpu)[0])
        whole.append(run_floor(template, cpu, whole=True)[0])
        native_whole.append(run_native_whole(template, cpu)[0])
        if extras:
            floor.append(run_floor(template, cpu)[0])
            native.append(run_native(template, cpu)[0])
        if debug_too:
            debug.append(run_updater(template, cpu, debug=True)[0])
    median = statistics.median

    def ratios(name, top, bottom, note):
        per_round = [t / b for t, b in zip(top, bottom)]
        print("  %-22s %7.3f   (median of the rounds' %s; rounds %s)" %
              (name, median(per_round), note, " ".join("%.3f" % r for r in per_round)))

    print("  updater                %s" % summary(updater))
    print("  whole-file floor       %s" % summary(whole))
    print("  native whole-file      %s   (one thread: copy, fsync, rename, unlink)" %
          summary(native_whole))
    print("  (no pool: the updater runs one thread, so no native run with a pool's"
          " thread count)")
    ratios("updater / whole floor", updater, whole, "updater / whole-file floor")
    ratios("updater / native", updater, native_whole, "updater / native whole-file")
    ratios("whole floor / native", whole, native_whole, "whole-file floor / native")
    if debug_too:
        ratios("updater -debug / whole", debug, whole, "updater -debug / whole-file floor")
    if extras:
        print("  floor (CopyFileW)      %s" % summary(floor))
        print("  native cp + rm         %s" % summary(native))
        ratios("updater / floor", updater, floor, "updater / floor")
        ratios("updater / cp + rm", updater, native, "updater / cp + rm")
    sys.stdout.flush()


def measure_huge(cpu):
    name = "huge-tree"
    template = generate(name)
    print("\n== %s: %s (one run each: peak memory)" % (name, WORKLOADS[name]), flush=True)
    seconds, peak = run_updater(template, cpu)
    floor_seconds, floor_peak = run_floor(template, cpu, whole=True)
    native_seconds = run_native_whole(template, cpu)[0]
    print("  updater           %8.3f s   peak %6.1f MiB" % (seconds, peak / 1024))
    print("  whole-file floor  %8.3f s   peak %6.1f MiB   (updater %.3f times that)" %
          (floor_seconds, floor_peak / 1024, seconds / floor_seconds))
    print("  native whole-file %8.3f s   (one thread; updater %.2f times that)" %
          (native_seconds, seconds / native_seconds), flush=True)


def measure_empty(cpu, count):
    print("\n== nothing to install (no kupdates) beside an empty program's start", flush=True)
    run = os.path.join(WORK, "empty")
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(os.path.join(run, "app"))
    shutil.copy(os.path.join(BIN, "Updater.exe"), os.path.join(run, "app", "Updater.exe"))
    shutil.copy(os.path.join(BIN, "stand_in_client.exe"), os.path.join(run, "app", "Kestrin.exe"))
    shutil.copy(os.path.join(BIN, "bench_floor.exe"), os.path.join(run, "empty.exe"))
    updater, empty, rss = [], [], []
    for _ in range(count):
        seconds, peak = timed([WINE64, "app\\Updater.exe", "-update"], run, cpu)
        settle(run)
        os.remove(os.path.join(run, "app", "client_record.txt"))
        updater.append(seconds)
        rss.append(peak)
        empty.append(timed([WINE64, "empty.exe"], run, cpu)[0])
    print("  updater -update   %s   peak %.1f MiB" % (summary(updater), max(rss) / 1024))
    print("  empty program     %s" % summary(empty), flush=True)


def parse_cpus(text):
    """The CPU numbers of a taskset list such as "13,14" or "13-14"."""
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def main():
    global BIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--cpu", default="1", help="CPUs to pin to, as taskset takes them")
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--bin", default=BIN)
    parser.add_argument("--extras", action="store_true")
    args = parser.parse_args()
    BIN = os.path.abspath(args.bin)
    selected = args.only or ["empty", "typical", "many-small", "few-large", "one-folder",
                             "huge-tree"]

    os.makedirs(WORK, exist_ok=True)
    build_native()
    subprocess.run(["wineboot", "-i"], env=env(), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], env=env(), stderr=subprocess.DEVNULL)
    subprocess.run(["taskset", "-c", args.cpu, "wineserver", "-p"], env=env(), check=True)
    time.sleep(0.5)
    try:
        cpus = len(os.sched_getaffinity(0) & set(parse_cpus(args.cpu)))
        print("machine: %d cores, load average %.1f; wineserver and programs pinned to CPU %s "
              "(%d CPU%s); %d rounds after a warm-up" %
              (os.cpu_count(), os.getloadavg()[0], args.cpu, cpus, "" if cpus == 1 else "s",
               args.pairs))
        print("Updater.exe: %d bytes" % os.path.getsize(os.path.join(BIN, "Updater.exe")))
        if "empty" in selected:
            measure_empty(args.cpu, 2 * args.pairs + 1)
        for name in ("typical", "many-small", "few-large", "one-folder"):
            if name in selected:
                measure(name, args.pairs, args.cpu, (name == "typical"), args.extras)
        if "huge-tree" in selected:
            measure_huge(args.cpu)
        print("\nload average at the end: %.1f" % os.getloadavg()[0])
    finally:
        subprocess.run(["wineserver", "-k"], env=env(), stderr=subprocess.DEVNULL)
        shutil.rmtree(os.path.join(WORK, "run"), ignore_errors=True)


if __name__ == "__main__":
    main()
