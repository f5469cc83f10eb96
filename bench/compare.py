#!/usr/bin/env python3
# vandrel: times vandrel at each step level against a plain copy loop, cat, iconv, uconv
# and plain Python, and draws the chart.
"""Usage: compare.py COPY_LOOP DATA_DIR RESULTS_DIR --vandrel LABEL=PATH ... [--runs N] [--out DIR]

DATA_DIR holds lines.xml, short.xml and one-line.xml (see make_xml.py). Each tool is timed
as a whole process from outside, as a user's command is: from its start to its exit, with
the making of its output counted. Every tool writes a fresh output file in DIR each run:
the output of the run before is deleted, untimed, before the next starts, so no run pays
for emptying an earlier output. DIR is best a tmpfs, where nothing is written out to disk
(on ext4 the write-out of the data would be timed). Each tool runs in pairs with the copy
loop, the tool then the copy loop, after one warm-up run of each; the ratio is taken within
each pair and its median reported, as a paired whole-process timing of the two commands
would. Peak memory comes from /usr/bin/time -v in the warm-up run. Every vandrel build must
write the same bytes.
Writes RESULTS_DIR/results.md and chart.svg."""

import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from html import escape

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = [("lines.xml", "200 MiB realistic XML, 609k lines"),
         ("short.xml", "200 MiB Cyrillic, ~41-byte lines"),
         ("one-line.xml", "100 MiB, one line")]
FLOOR = "copy loop"


def tools(copy_loop, builds):
    """Name, command with {src} and {dst}, and whether the output goes to standard output."""
    return [
        (FLOOR, [copy_loop, "{src}", "{dst}"], False),
        ("cat", ["cat", "{src}"], True),
    ] + [(label, [path, "{src}", "{dst}"], False) for label, path in builds] + [
        ("iconv", ["iconv", "-c", "-f", "UTF-8", "-t", "WINDOWS-1251", "{src}"], True),
        ("uconv", ["uconv", "-c", "-f", "UTF-8", "-t", "windows-1251", "{src}"], True),
        ("python", [sys.executable, os.path.join(HERE, "recode.py"), "{src}", "{dst}"], False),
    ]


def fresh(dst):
    """Deletes the output of an earlier run, so that the next run makes it anew."""
    try:
        os.remove(dst)
    except FileNotFoundError:
        pass


def run_once(command, to_stdout, dst):
    """Wall seconds of one run, the whole process, writing a fresh output."""
    fresh(dst)
    start = time.perf_counter()
    # A redirection is part of the command, as a shell's would be: the making of the
    # output is timed too.
    with open(dst if to_stdout else os.devnull, "wb") as out:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}")
    return wall


def peak_memory(command, to_stdout, dst):
    """Peak resident memory in KiB of one run, from /usr/bin/time -v: a child's own peak
    counts the memory of the process it was started from, which for Python is large."""
    fresh(dst)
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        with open(dst if to_stdout else os.devnull, "wb") as out:
            done = subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + command,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            sys.exit(f"failed ({done.returncode}): {' '.join(command)}")
        for row in report.read().splitlines():
            if "Maximum resident set size" in row:
                return int(row.split(":")[1])
    sys.exit("no peak memory in the /usr/bin/time -v report")


def same_bytes(paths):
    """True when every file holds the same bytes."""
    first = None
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        if first is None:
            first = data
        elif data != first:
            return False
    return True


def measure(copy_loop, builds, data, out_dir, runs):
    """{file: {tool: {"wall": [...], "ratio": [...], "rss": [...]}}}"""
    os.makedirs(out_dir, exist_ok=True)
    results = {}
    for name, _ in FILES:
        src = os.path.join(data, name)
        jobs = []
        for tool, command, to_stdout in tools(copy_loop, builds):
            dst = os.path.join(out_dir, f"{tool.replace(' ', '-')}-{name}")
            jobs.append((tool, [a.format(src=src, dst=dst) for a in command], to_stdout, dst))
        floor = jobs[0]
        figures = {tool: {"wall": [], "ratio": [], "rss": []} for tool, *_ in jobs}
        # Every tool in pairs with the copy loop, each run next to the one it is divided by:
        # the machine's speed drifts less within a pair than across a round of all tools.
        for tool, command, to_stdout, dst in jobs:
            # The warm-up, untimed: caches and the peak memory.
            figures[tool]["rss"].append(peak_memory(command, to_stdout, dst))
            run_once(*floor[1:])
            for _ in range(runs):
                wall = run_once(command, to_stdout, dst)
                floor_wall = run_once(*floor[1:])
                figures[tool]["wall"].append(wall)
                figures[tool]["ratio"].append(wall / floor_wall)
                if tool != FLOOR:
                    figures[FLOOR]["wall"].append(floor_wall)
            print(f"{name}, {tool}: {statistics.median(figures[tool]['wall'][-runs:]):.3f} s, "
                  f"{statistics.median(figures[tool]['ratio']):.2f} x the copy loop", flush=True)
        outputs = [dst for tool, _, _, dst in jobs if tool in dict(builds)]
        if not same_bytes(outputs):
            sys.exit(f"{name}: the vandrel builds disagree on the output")
        # The status and what is told on standard error (the count of the characters
        # replaced, and the line of the first) must agree too.
        told = {}
        for tool, command, _, dst in jobs:
            if tool in dict(builds):
                fresh(dst)
                done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
                told[tool] = (done.returncode, done.stderr)
        if len(set(told.values())) != 1:
            sys.exit(f"{name}: the vandrel builds disagree on the status or the message: {told}")
        status, message = next(iter(told.values()))
        print(f"{name}: every vandrel build: status {status}, "
              f"{message.decode('utf-8', 'replace').strip() or 'nothing on standard error'}",
              flush=True)
        for *_, dst in jobs:
            os.remove(dst)
        results[name] = figures
    return results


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


def table(results):
    rows = [f"| file | tool | median wall s | median ratio to the {FLOOR} | peak RSS MiB |",
            "| --- | --- | ---: | ---: | ---: |"]
    for name, label in FILES:
        for tool, f in results[name].items():
            rows.append(f"| {label} | {tool} | {statistics.median(f['wall']):.3f} | "
                        f"{statistics.median(f['ratio']):.2f} | {max(f['rss']) / 1024:.1f} |")
    return "\n".join(rows)


def chart(results, path):
    """Grouped horizontal bars: median time relative to cat, one group per file."""
    names = list(next(iter(results.values())).keys())
    colours = {FLOOR: "#616161", "cat": "#9e9e9e", "iconv": "#ef6c00", "uconv": "#6a1b9a",
               "python": "#2e7d32"}
    ratios = {n: {t: statistics.median(f["ratio"]) for t, f in results[n].items()} for n, _ in FILES}
    top = max(max(r.values()) for r in ratios.values())
    left, width, bar, gap = 170, 560, 22, 6
    group = len(names) * (bar + gap) + 40
    height = 70 + group * len(FILES) + 30
    scale = width / top
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 90}" height="{height}" '
           f'font-family="sans-serif" font-size="13">',
           f'<rect width="100%" height="100%" fill="white"/>',
           f'<text x="10" y="24" font-size="16" font-weight="bold">Median wall time relative to a '
           f'plain copy loop (lower is faster)</text>']
    y = 50
    for name, label in FILES:
        out.append(f'<text x="10" y="{y + 14}" font-weight="bold">{escape(label)}</text>')
        y += 24
        for tool in names:
            value = ratios[name][tool]
            out.append(f'<text x="{left - 8}" y="{y + bar - 7}" text-anchor="end">{tool}</text>')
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
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--out", help="where the outputs are written (default DATA_DIR/out)")
    args = parser.parse_args()
    builds = [(label, os.path.abspath(path))
              for label, path in (b.split("=", 1) for b in args.vandrel)]
    out_dir = args.out or os.path.join(args.data, "out")
    results = measure(os.path.abspath(args.copy_loop), builds, args.data, out_dir, max(args.runs, 1))
    os.makedirs(args.results, exist_ok=True)
    chart(results, os.path.join(args.results, "chart.svg"))
    text = (f"Machine: {machine()}; vandrel's best step level here: {best_level()}\n\n"
            f"Command: `bench/run.sh` ({args.runs} pairs with the copy loop per tool after one "
            f"warm-up, warm cache; medians of the per-pair ratios; each run writes a fresh "
            f"output on {filesystem(out_dir)}, the earlier one deleted untimed before it)\n\n"
            f"{table(results)}\n")
    with open(os.path.join(args.results, "results.md"), "w") as md:
        md.write(text)
    print(text)


if __name__ == "__main__":
    main()
