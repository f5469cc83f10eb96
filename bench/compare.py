#!/usr/bin/env python3
# vandrel: times vandrel at each step level against a plain copy loop, cat, iconv, uconv
# and plain Python, decides the targets of bench/targets.py, counts the recoding's
# instructions under callgrind and draws the chart.
"""Usage: compare.py COPY_LOOP DATA_DIR RESULTS_DIR --vandrel LABEL=PATH ... [--pairs N]
                     [--out DIR] [--callgrind LABEL=PATH ...] [--callgrind-mib M] [--tiny]

DATA_DIR holds lines.xml, short.xml, one-line.xml and unmapped.xml (see make_xml.py). Each tool is timed
as a whole process, as a user's command is, with the making of its output counted, and
every run writes a fresh output file in DIR: the output of the run before is deleted,
untimed, first. DIR is best a tmpfs, where nothing is written out to disk.

The figure of a tool on a file is the median, over N pairs (15 by default, at least
targets.MIN_PAIRS), of the ratio of its CPU time to the copy loop's within a pair. The CPU
time is the child's own user + system time, from wait4's rusage: the time the processor
spent on it, not the time it waited for the processor, so the neighbours on a shared
machine move it far less than the wall time (whose median is reported beside it). The
pairs are interleaved: each round runs one pair of every tool, the tool first in the even
rounds and the copy loop first in the odd ones (A B, B A: ABBA), so that neither order is
favoured and every tool is sampled across the whole time of the file's measurement.

A file's measurement counts only where the copy loop against itself (a row of its own,
paired like every other tool) comes out within 1.00 +- targets.SELF_CHECK, and where its
runs lost their processor to other tasks of this machine at most targets.MOST_PREEMPTIONS
times a second of their CPU time (the median of the involuntary context switches that
wait4's rusage counts): a task beside them on their processor slows the tool and the floor
unevenly, which the copy loop against itself cannot show. Otherwise the file is measured
again, targets.TRIES times in all, and if it never passes the run is
rejected (exit status 3; the table still says what was measured). A figure within
targets.NEAR of its bound is measured again with targets.NEAR_PAIRS pairs, beside its own
self-check, and that figure decides.

Two floors: the plain copy loop, and the copy loop writing as many bytes as vandrel writes
on that file (vandrel's output is about a third smaller on the XML): it reads the whole
input as before and writes, after each read, its share of vandrel's output size. vandrel's
builds are paired with both.

On unmapped.xml, the realistic XML with characters that Windows-1251 lacks every few lines,
each vandrel build also runs with --xml, paired with its own default mode as its floor in
the same way: the figure is the CPU time of --xml to the default mode's.

Peak memory comes from /usr/bin/time -v in a warm-up run. Every vandrel build must write
the same bytes and give the same status and message.

--callgrind builds are run under valgrind --tool=callgrind on smaller files of the three
shapes (M MiB, 8 by default, made with make_xml.py into DATA_DIR/callgrind), and on a
16 KiB file of each shape; the difference of the instruction counts over the difference of
the sizes is the instructions per input byte of the recoding, without the start-up. Each is
counted twice, and the spread given. valgrind cannot run AVX-512.

--tiny is for checking that the script works (CI): any number of pairs, no run rejected,
and neither the bounds nor the self-check decide the exit status.

Writes RESULTS_DIR/results.md and chart.svg."""

import argparse
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from html import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import targets  # noqa: E402

# The files, the shape each holds and make_xml.py's option for it. Their labels in the
# tables give the sizes and lines of the files measured (describe).
FILES = [("lines.xml", "realistic XML", ""),
         ("short.xml", "short Cyrillic lines", "--short-cyrillic"),
         ("one-line.xml", "one line", "--one-line"),
         ("unmapped.xml", "realistic XML with characters 1251 lacks",
          f"--unmapped-every {targets.UNMAPPED_EVERY}")]
XML_FILE = "unmapped.xml"  # where --xml is paired with the default mode
XML = " --xml"  # the suffix of a build's name with --xml
LABELS = {}
FLOOR = "copy loop"
SELF = "copy loop against itself"
MATCHED = "copy loop writing vandrel's bytes"
REFERENCE = "vandrel"  # the build whose output size the matched floor writes


class Job:
    """A command to time against a floor: name, argv, whether its output is standard output,
    the output file, and the floor it is paired with."""

    def __init__(self, name, argv, to_stdout, dst, floor=None, against=FLOOR):
        self.name, self.argv, self.to_stdout, self.dst = name, argv, to_stdout, dst
        self.floor, self.against = floor, against


def fresh(dst):
    """Deletes the output of an earlier run, so that the next run makes it anew."""
    try:
        os.remove(dst)
    except FileNotFoundError:
        pass


def steal_seconds():
    """The steal time of all processors so far, from the cpu line of /proc/stat."""
    with open("/proc/stat") as stat:
        fields = stat.readline().split()
    return int(fields[8]) / os.sysconf("SC_CLK_TCK")


def run_once(job):
    """(CPU seconds, wall seconds, involuntary context switches) of one run of the whole
    process, writing a fresh output. The CPU time is user + system from wait4's rusage of
    that child alone, and so are its switches: how often another runnable task of this
    machine took its processor from it."""
    fresh(job.dst)
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, job.dst if job.to_stdout else os.devnull,
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    # A redirection is part of the command, as a shell's would be: it is made in the child,
    # so the making of the output is timed too.
    pid = os.posix_spawnp(job.argv[0], job.argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed ({os.waitstatus_to_exitcode(status)}): {' '.join(job.argv)}")
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_nivcsw


def peak_memory(job):
    """Peak resident memory in KiB of one run, from /usr/bin/time -v: a child's own peak
    counts the memory of the process it was started from, which for Python is large."""
    fresh(job.dst)
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        with open(job.dst if job.to_stdout else os.devnull, "wb") as out:
            done = subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + job.argv,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit(f"failed ({done.returncode}): {' '.join(job.argv)}")
        for row in report.read().splitlines():
            if "Maximum resident set size" in row:
                return int(row.split(":")[1])
    sys.exit("no peak memory in the /usr/bin/time -v report")


def pair(job, rnd):
    """One pair of job with its floor, in the order of the round: (tool CPU, floor CPU,
    tool wall, floor wall, the two runs' involuntary switches)."""
    if rnd % 2 == 0:
        cpu, wall, switched = run_once(job)
        floor_cpu, floor_wall, floor_switched = run_once(job.floor)
    else:
        floor_cpu, floor_wall, floor_switched = run_once(job.floor)
        cpu, wall, switched = run_once(job)
    return cpu, floor_cpu, wall, floor_wall, switched + floor_switched


def summary(samples):
    """The figures of a job from its pairs."""
    cpu, floor_cpu, wall, floor_wall, switched = zip(*samples)
    return {"pairs": len(samples),
            "preempted": statistics.median(n / (c + f)
                                           for n, c, f in zip(switched, cpu, floor_cpu)),
            "cpu": statistics.median(cpu), "wall": statistics.median(wall),
            "ratio": statistics.median(c / f for c, f in zip(cpu, floor_cpu)),
            "wall_ratio": statistics.median(w / f for w, f in zip(wall, floor_wall)),
            "spread": (min(c / f for c, f in zip(cpu, floor_cpu)),
                       max(c / f for c, f in zip(cpu, floor_cpu)))}


def preemptions(figures):
    """The median rate at which the runs of a block lost their processor to other tasks of
    this machine, in switches a second of their CPU time."""
    return statistics.median(f["preempted"] for f in figures.values())


def self_check_passes(figures):
    # A task beside the runs on their processor takes from the tool and the floor unevenly
    # (a copy loop waits on memory, vandrel computes), which the copy loop against itself
    # cannot show: such a block does not count either. Steal, another machine's use of the
    # processor, switches nothing here, and CPU time leaves it out.
    return (abs(figures[SELF]["ratio"] - 1.0) <= targets.SELF_CHECK
            and preemptions(figures) <= targets.MOST_PREEMPTIONS)


def measure_block(name, jobs, pairs, tiny, log, what):
    """Every job in pairs with its floor, round by round, the self-check among them, tried
    again while the self-check fails. Returns ({job name: figures}, whether it counts)."""
    for attempt in range(1, (1 if tiny else targets.TRIES) + 1):
        samples = {job.name: [] for job in jobs}
        for rnd in range(pairs):
            for job in jobs:
                samples[job.name].append(pair(job, rnd))
        figures = {n: summary(s) for n, s in samples.items()}
        passes = self_check_passes(figures)
        verdict = "counts" if passes else "fails"
        log.append(f"{name}, {what}, try {attempt}: the copy loop against itself "
                   f"{figures[SELF]['ratio']:.3f} in {pairs} pairs, the runs preempted "
                   f"{preemptions(figures):.0f} times a CPU second: {verdict}")
        print(log[-1], flush=True)
        if passes or tiny:
            return figures, passes
    return figures, False


def check_same(name, jobs, builds):
    """Every vandrel build writes the same bytes and tells the same status and message."""
    labels = dict(builds)
    outputs = [job for job in jobs if job.name in labels]
    first = None
    told = {}
    for job in outputs:
        fresh(job.dst)
        done = subprocess.run(job.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        told[job.name] = (done.returncode, done.stderr)
        with open(job.dst, "rb") as f:
            data = f.read()
        if first is None:
            first = data
        elif data != first:
            sys.exit(f"{name}: the vandrel builds disagree on the output")
        fresh(job.dst)
    if len(set(told.values())) != 1:
        sys.exit(f"{name}: the vandrel builds disagree on the status or the message: {told}")
    status, message = next(iter(told.values()))
    print(f"{name}: every vandrel build: status {status}, "
          f"{message.decode('utf-8', 'replace').strip() or 'nothing on standard error'}",
          flush=True)
    return len(first)


def bound_of(name, tool):
    return next((b for f, t, b in targets.RATIO_BOUNDS + targets.XML_BOUNDS
                 if f == name and t == tool), None)


def measure(copy_loop, builds, data, out_dir, pairs, tiny, peers=True):
    """{file: {"figures": {tool: figures}, "rss": {tool: KiB}, "counts": bool, "log": [...],
    "output_bytes": n}}"""
    os.makedirs(out_dir, exist_ok=True)
    results = {}
    for name, _, _ in FILES:
        src = os.path.join(data, name)
        LABELS[name] = describe(name, src)

        def dst(tool):
            return os.path.join(out_dir, f"{tool.replace(' ', '-')}-{name}")

        floor = Job(FLOOR, [copy_loop, src, dst(FLOOR)], False, dst(FLOOR))
        vandrels = [Job(label, [path, src, dst(label)], False, dst(label), floor)
                    for label, path in builds]
        output_bytes = check_same(name, vandrels, builds)
        matched_floor = Job(MATCHED, [copy_loop, src, dst(MATCHED), str(output_bytes)], False,
                            dst(MATCHED))
        jobs = [Job(SELF, [copy_loop, src, dst(SELF)], False, dst(SELF), floor),
                Job(MATCHED, matched_floor.argv, False, dst(MATCHED), floor),
                Job("cat", ["cat", src], True, dst("cat"), floor)]
        for v in vandrels:
            jobs.append(v)
            jobs.append(Job(f"{v.name} / {MATCHED}", v.argv, False, v.dst, matched_floor,
                            against=MATCHED))
        if name == XML_FILE:
            xmls = [Job(v.name + XML, [v.argv[0], "--xml", src, dst(v.name + XML)], False,
                        dst(v.name + XML), v, against=f"{v.name} default mode") for v in vandrels]
            check_same(f"{name} with --xml", xmls, [(x.name, "") for x in xmls])
            jobs += xmls
        jobs += [] if not peers else [
                 Job("iconv", ["iconv", "-c", "-f", "UTF-8", "-t", "WINDOWS-1251", src], True,
                     dst("iconv"), floor),
                 Job("uconv", ["uconv", "-c", "-f", "UTF-8", "-t", "windows-1251", src], True,
                     dst("uconv"), floor),
                 Job("python", [sys.executable, os.path.join(HERE, "recode.py"), src,
                                dst("python")], False, dst("python"), floor)]
        # The warm-up, untimed: caches, and the peak memory.
        rss = {job.name: peak_memory(job) for job in jobs}
        log = []
        figures, counts = measure_block(name, jobs, pairs, tiny, log, f"{pairs} pairs")
        # The figures near their bounds, measured again with more pairs.
        near = [j for j in jobs if bound_of(name, j.name) is not None
                and abs(figures[j.name]["ratio"] - bound_of(name, j.name)) <= targets.NEAR]
        if counts and near and not tiny:
            again, again_counts = measure_block(
                name, [jobs[0]] + near, targets.NEAR_PAIRS, tiny, log,
                f"{', '.join(j.name for j in near)} again, near the bound")
            for j in near:
                figures[j.name] = again[j.name] if again_counts else figures[j.name]
            figures[SELF]["again"] = again[SELF]
            counts = again_counts
        for job in jobs:
            f = figures[job.name]
            print(f"{name}, {job.name}: CPU {f['cpu']:.3f} s, wall {f['wall']:.3f} s, "
                  f"{f['ratio']:.2f} x the {job.against} (wall {f['wall_ratio']:.2f})",
                  flush=True)
        for job in jobs + [floor, matched_floor]:
            fresh(job.dst)
        results[name] = {"figures": figures, "rss": rss, "counts": counts, "log": log,
                         "output_bytes": output_bytes, "input_bytes": os.path.getsize(src)}
    return results


def callgrind_count(command, out_dir):
    """The instructions that one run of command executes in user space, by callgrind."""
    with tempfile.TemporaryDirectory(dir=out_dir) as work:
        done = subprocess.run(["valgrind", "--tool=callgrind",
                               f"--callgrind-out-file={work}/callgrind.out"] + command,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
        if done.returncode not in (0, 1):  # 1: characters replaced, told on standard error
            sys.exit(f"failed under callgrind ({done.returncode}): {' '.join(command)}\n"
                     f"{done.stderr.decode('utf-8', 'replace')}")
        found = re.search(rb"Collected : (\d+)", done.stderr)
        if not found:
            sys.exit(f"no instruction count from callgrind: {done.stderr[-500:]!r}")
        return int(found.group(1))


def callgrind(builds, data, out_dir, mib):
    """{(file, build): (instructions per input byte, spread of the two counts in ppm)}"""
    small = os.path.join(data, "callgrind")
    os.makedirs(small, exist_ok=True)
    counted = {}
    for name, _, shape in FILES:
        sizes = {}
        paths = {}
        for kind, size in (("tiny", 1 / 64), ("small", mib)):
            path = os.path.join(small, f"{kind}-{mib:g}-{name}")
            if not os.path.exists(path):
                subprocess.run([sys.executable, os.path.join(HERE, "make_xml.py"), path,
                                str(size)] + shape.split(), check=True)
            paths[kind], sizes[kind] = path, os.path.getsize(path)
        modes = [(label, [path]) for label, path in builds]
        if name == XML_FILE:
            modes += [(label + XML, [path, "--xml"]) for label, path in builds]
        for label, path in modes:
            dst = os.path.join(out_dir, "callgrind-out.txt")
            counts = {}
            for kind in ("tiny", "small"):
                counts[kind] = []
                for _ in range(2):
                    fresh(dst)
                    counts[kind].append(callgrind_count(path + [paths[kind], dst], out_dir))
            fresh(dst)
            per_byte = [(s - t) / (sizes["small"] - sizes["tiny"])
                        for s, t in zip(counts["small"], counts["tiny"])]
            spread = (max(counts["small"]) - min(counts["small"])) / min(counts["small"]) * 1e6
            counted[(name, label)] = (statistics.mean(per_byte), spread,
                                      min(counts["tiny"]), sizes["small"])
            print(f"{name}, {label}: {counted[(name, label)][0]:.3f} instructions per input "
                  f"byte under callgrind (the two counts {spread:.1f} ppm apart)", flush=True)
    return counted


def machine():
    model = "unknown processor"
    with open("/proc/cpuinfo") as info:
        for row in info:
            if row.startswith("model name"):
                model = row.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory = int(info.readline().split()[1]) / 1024 / 1024
    system = platform.freedesktop_os_release().get("PRETTY_NAME", "Linux") \
        if hasattr(platform, "freedesktop_os_release") else "Linux"
    return f"{model}, {os.cpu_count()} cores, {memory:.0f} GiB, {system}, kernel {platform.release()}"


def filesystem(path):
    """The type of the file system that holds path, from the longest mount point above it."""
    path = os.path.realpath(path)
    best, kind = "", "an unknown file system"
    with open("/proc/mounts") as mounts:
        for row in mounts:
            fields = row.split()
            point = fields[1]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) > len(best):
                best, kind = point, fields[2]
    return kind


def best_level():
    """The widest step level that this processor has, as vandrel chooses it."""
    with open("/proc/cpuinfo") as info:
        flags = next((row.split(":", 1)[1].split() for row in info if row.startswith("flags")), [])
    if all(f in flags for f in ("avx512f", "avx512bw", "avx512vl", "avx512vbmi", "avx512_vbmi2")):
        return "avx512"
    if all(f in flags for f in ("avx2", "bmi1", "bmi2", "popcnt")):
        return "avx2"
    return "portable"


def describe(name, path):
    """The label of a file in the tables: its shape, size and lines."""
    shape = next(title for n, title, _ in FILES if n == name)
    lines = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            lines += block.count(b"\n")
    mib = f"{os.path.getsize(path) / 2**20:.3g} MiB"
    if lines <= 1:
        return f"{shape} of {mib}"
    many = f"{lines / 1e6:.2g}M" if lines >= 1e6 else f"{lines / 1e3:.3g}k" if lines >= 1e3 \
        else str(lines)
    return f"{shape}, {mib} in {many} lines"


def label_of(name):
    return LABELS.get(name) or next(title for n, title, _ in FILES if n == name)


def table(results):
    rows = ["| file | tool | pairs | median CPU s | median wall s | CPU ratio to the copy loop "
            "(min-max) | wall ratio | CPU ratio to the copy loop writing vandrel's bytes "
            "| peak RSS MiB |",
            "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for name, _, _ in FILES:
        label = label_of(name)
        r = results[name]
        figures = r["figures"]
        for key, f in figures.items():
            if key.endswith(f" / {MATCHED}") or key.endswith(XML):
                continue
            matched = figures.get(f"{key} / {MATCHED}")
            matched = f"{matched['ratio']:.2f}" if matched else ""
            low, high = f["spread"]
            rows.append(f"| {label} | {key} | {f['pairs']} | {f['cpu']:.3f} | {f['wall']:.3f} | "
                        f"{f['ratio']:.2f} ({low:.2f}-{high:.2f}) | {f['wall_ratio']:.2f} | "
                        f"{matched} | {r['rss'][key] / 1024:.1f} |")
    return "\n".join(rows)


def xml_table(results):
    """--xml against the default mode of the same build."""
    rows = ["| file | build | pairs | median CPU s with --xml | CPU ratio to the default mode "
            "(min-max) | wall ratio | peak RSS MiB |", "| --- | --- | ---: | ---: | ---: | ---: | ---: |"]
    r = results[XML_FILE]
    for key, f in r["figures"].items():
        if key.endswith(XML):
            low, high = f["spread"]
            rows.append(f"| {label_of(XML_FILE)} | {key[:-len(XML)]} | {f['pairs']} | "
                        f"{f['cpu']:.3f} | {f['ratio']:.2f} ({low:.2f}-{high:.2f}) | "
                        f"{f['wall_ratio']:.2f} | {r['rss'][key] / 1024:.1f} |")
    return "\n".join(rows)


def verdicts(results, tiny):
    """The table of the targets, each held or missed, and whether the run counts."""
    rows = ["| target | bound | figure | pairs | verdict |", "| --- | ---: | ---: | ---: | --- |"]
    counts = True
    for name, _, _ in FILES:
        label = label_of(name)
        r = results[name]
        self_check = r["figures"][SELF]
        counts = counts and r["counts"]
        checks = [self_check] + ([self_check["again"]] if "again" in self_check else [])
        for f in checks:
            rows.append(f"| {label}: the copy loop against itself | 1.00 ± {targets.SELF_CHECK:.2f} "
                        f"| {f['ratio']:.2f} | {f['pairs']} | "
                        f"{'counts' if abs(f['ratio'] - 1) <= targets.SELF_CHECK else 'fails: the run is rejected'} |")
    missed = 0
    bounded = [(row, "the copy loop's") for row in targets.RATIO_BOUNDS]
    bounded += [(row, "the default mode's") for row in targets.XML_BOUNDS]
    for (name, tool, bound), floor in bounded:
        f = results[name]["figures"].get(tool)
        target = f"| {label_of(name)}, {tool}: CPU time to {floor} | ≤ {bound:.2f} |"
        if f is None:  # only in a tiny run: main wants every bounded build otherwise
            rows.append(f"{target} | | not measured |")
            continue
        held = f["ratio"] <= bound
        missed += not held
        rows.append(f"{target} {f['ratio']:.2f} | {f['pairs']} | "
                    f"{'held' if held else '**missed**'} |")
    for name, _, _ in FILES:
        label = label_of(name)
        builds = [key for key in results[name]["figures"]
                  if key.startswith("vandrel") and f" / {MATCHED}" not in key]
        bound = targets.RSS_BOUNDS_MIB[name]
        peak = max(results[name]["rss"][b] for b in builds) / 1024
        held = peak <= bound
        missed += not held
        rows.append(f"| {label}, peak RSS of every vandrel build (MiB) | ≤ {bound} | {peak:.1f} | "
                    f"| {'held' if held else '**missed**'} |")
    if tiny:
        head = "A tiny run (--tiny), to check the script: no figure of it decides anything."
    elif counts:
        head = (f"This run counts: the copy loop against itself came out within 1.00 ± "
                f"{targets.SELF_CHECK:.2f} on every file, and its runs were preempted at most "
                f"{targets.MOST_PREEMPTIONS} times a CPU second. Targets missed: {missed}.")
    else:
        head = (f"**This run is rejected**: on a file, the copy loop against itself came out "
                f"beyond 1.00 ± {targets.SELF_CHECK:.2f}, or the runs lost their processor to "
                f"other local tasks more than {targets.MOST_PREEMPTIONS} times a CPU second, "
                f"in all {targets.TRIES} tries, so no figure of it decides anything.")
    return head + "\n\n" + "\n".join(rows), counts


def callgrind_table(counted):
    rows = ["| file | build | instructions per input byte | the two counts apart |",
            "| --- | --- | ---: | ---: |"]
    for (name, build), (per_byte, spread, _, _) in counted.items():
        shape = next(title for n, title, _ in FILES if n == name)
        rows.append(f"| {shape} | {build} | {per_byte:.4f} | {spread:.1f} ppm |")
    return "\n".join(rows)


def chart(results, path):
    """Grouped horizontal bars: the median CPU-time ratio to the copy loop, one group a file."""
    names = [k for k in results[FILES[0][0]]["figures"] if f" / {MATCHED}" not in k]
    colours = {SELF: "#616161", MATCHED: "#9e9e9e", "cat": "#bdbdbd", "iconv": "#ef6c00",
               "uconv": "#6a1b9a", "python": "#2e7d32"}
    ratios = {n: {t: results[n]["figures"][t]["ratio"] for t in names} for n, _, _ in FILES}
    top = max(max(r.values()) for r in ratios.values())
    left, width, bar, gap = 240, 520, 22, 6
    group = len(names) * (bar + gap) + 40
    height = 70 + group * len(FILES) + 30
    scale = width / top
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 90}" height="{height}" '
           f'font-family="sans-serif" font-size="13">',
           f'<rect width="100%" height="100%" fill="white"/>',
           f'<text x="10" y="24" font-size="16" font-weight="bold">Median CPU time relative to a '
           f'plain copy loop, pair by pair (lower is faster)</text>']
    y = 50
    for name, _, _ in FILES:
        out.append(f'<text x="10" y="{y + 14}" font-weight="bold">{escape(label_of(name))}</text>')
        y += 24
        for tool in names:
            value = ratios[name][tool]
            out.append(f'<text x="{left - 8}" y="{y + bar - 7}" text-anchor="end">'
                       f'{escape(tool)}</text>')
            out.append(f'<rect x="{left}" y="{y}" width="{max(value * scale, 1):.1f}" height="{bar}" '
                       f'fill="{colours.get(tool, "#1565c0")}"/>')
            out.append(f'<text x="{left + value * scale + 6:.1f}" y="{y + bar - 7}">{value:.2f}×</text>')
            y += bar + gap
        y += 16
    x1 = left + scale  # where the copy loop's own time, 1×, lies
    out.append(f'<line x1="{x1:.1f}" y1="44" x2="{x1:.1f}" y2="{y - 10}" stroke="black" '
               f'stroke-dasharray="4 3"/>')
    out.append(f'<text x="{x1 + 4:.1f}" y="{y + 6}" font-size="11">1× = {FLOOR}</text>')
    out.append("</svg>")
    with open(path, "w") as svg:
        svg.write("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("copy_loop")
    parser.add_argument("data")
    parser.add_argument("results")
    parser.add_argument("--vandrel", action="append", required=True, metavar="LABEL=PATH")
    parser.add_argument("--pairs", type=int, default=targets.MIN_PAIRS)
    parser.add_argument("--out", help="where the outputs are written (default DATA_DIR/out)")
    parser.add_argument("--callgrind", action="append", default=[], metavar="LABEL=PATH")
    parser.add_argument("--callgrind-mib", type=float, default=8)
    parser.add_argument("--tiny", action="store_true")
    # vandrel's builds and the floors alone: two commits' builds paired, without the peers.
    parser.add_argument("--without-peers", action="store_true")
    args = parser.parse_args()
    if args.pairs < targets.MIN_PAIRS and not args.tiny:
        sys.exit(f"at least {targets.MIN_PAIRS} pairs decide a target (--tiny for fewer)")
    builds = [(label, os.path.abspath(path))
              for label, path in (b.split("=", 1) for b in args.vandrel)]
    if builds[0][0] != REFERENCE:
        sys.exit(f"the first --vandrel must be the default build, {REFERENCE}=PATH")
    bounded = ({t for _, t, _ in targets.RATIO_BOUNDS}
               | {t[:-len(XML)] for _, t, _ in targets.XML_BOUNDS})
    missing = sorted(bounded - {label for label, _ in builds})
    if missing and not args.tiny:
        sys.exit(f"no --vandrel for the bounded {', '.join(missing)} (bench/targets.py)")
    counted_builds = [(label, os.path.abspath(path))
                      for label, path in (b.split("=", 1) for b in args.callgrind)]
    out_dir = args.out or os.path.join(args.data, "out")
    steal = steal_seconds()
    started = time.perf_counter()
    results = measure(os.path.abspath(args.copy_loop), builds, args.data, out_dir, args.pairs,
                      args.tiny, not args.without_peers)
    steal = steal_seconds() - steal
    took = time.perf_counter() - started
    counted = callgrind(counted_builds, args.data, out_dir, args.callgrind_mib) \
        if counted_builds else {}
    decided, counts = verdicts(results, args.tiny)
    os.makedirs(args.results, exist_ok=True)
    chart(results, os.path.join(args.results, "chart.svg"))
    log = "\n".join(f"- {row}" for name, _, _ in FILES for row in results[name]["log"])
    sizes = "; ".join(f"{label_of(n)}: {results[n]['output_bytes'] / results[n]['input_bytes']:.0%}"
                      for n, _, _ in FILES)
    text = (f"Machine: {machine()}; vandrel's best step level here: {best_level()}\n\n"
            f"Command: `bench/run.sh` ({args.pairs} pairs of each tool with its floor after one "
            f"warm-up, interleaved round by round, each pair in turn tool first and floor first; "
            f"warm cache; each run writes a fresh output on {filesystem(out_dir)}, the earlier "
            f"one deleted untimed before it). The figure is the median of the per-pair ratios "
            f"of CPU time (user + system, from wait4); the wall-time ratio is beside it. "
            f"The bounds are bench/targets.py's. "
            f"Steal time over the {took:.0f} s of timing: {steal:.2f} s in all processors "
            f"together.\n\n"
            f"{decided}\n\n"
            f"How each file's measurement went:\n\n{log}\n\n"
            f"vandrel's output, as a share of the input: {sizes}. The copy loop writing "
            f"vandrel's bytes reads the whole input as the copy loop does and writes, after "
            f"each read, its share of that many bytes.\n\n"
            f"{table(results)}\n\n"
            f"With --xml, each build paired with its own default mode on the same file:\n\n"
            f"{xml_table(results)}\n")
    if counted:
        text += (f"\nInstructions per input byte of the recoding, by callgrind (user space "
                 f"only; the count on a 16 KiB file of the same shape, the start-up, taken off; "
                 f"files of {args.callgrind_mib:g} MiB; each counted twice):\n\n"
                 f"{callgrind_table(counted)}\n")
    with open(os.path.join(args.results, "results.md"), "w") as md:
        md.write(text)
    print(text)
    if not counts and not args.tiny:
        sys.exit(3)


if __name__ == "__main__":
    main()
