#!/usr/bin/env python3
# vandrel: times vandrel at each step level against a plain copy loop, cat, iconv, uconv
# and plain Python, and draws the chart.
"""Usage: compare.py COPY_LOOP DATA_DIR RESULTS_DIR --vandrel LABEL=PATH ... [--runs N]

DATA_DIR holds lines.xml, short.xml and one-line.xml (see make_xml.py). Every tool reads
the same file and writes to a file in DATA_DIR/out. After one warm-up run of each, the
tools run in rounds, each tool once a round in turn, so that each is paired with the copy
loop's run of the same round; the ratio to the copy loop is taken within each round and
its median reported. Peak memory comes from /usr/bin/time -v. Every vandrel build must
write the same bytes. Writes RESULTS_DIR/results.md and chart.svg."""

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


def run_once(command, to_stdout, dst):
    """Wall seconds and peak resident memory in KiB of one run."""
    # A new file each time: ext4 writes a truncated file out to disk at its close, which
    # would time the disk instead of the tool.
    if os.path.exists(dst):
        os.remove(dst)
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        timed = ["/usr/bin/time", "-v", "-o", report.name] + command
        with open(dst if to_stdout else os.devnull, "wb") as out:
            start = time.perf_counter()
            done = subprocess.run(timed, stdout=out, stderr=subprocess.DEVNULL)
            wall = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"failed ({done.returncode}): {' '.join(command)}")
        for row in report.read().splitlines():
            if "Maximum resident set size" in row:
                return wall, int(row.split(":")[1])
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


def measure(copy_loop, builds, data, runs):
    """{file: {tool: {"wall": [...], "ratio": [...], "rss": [...]}}}"""
    os.makedirs(os.path.join(data, "out"), exist_ok=True)
    results = {}
    for name, _ in FILES:
        src = os.path.join(data, name)
        jobs = []
        for tool, command, to_stdout in tools(copy_loop, builds):
            dst = os.path.join(data, "out", f"{tool.replace(' ', '-')}-{name}")
            jobs.append((tool, [a.format(src=src, dst=dst) for a in command], to_stdout, dst))
        for tool, command, to_stdout, dst in jobs:  # warm-up: the input in the page cache
            run_once(command, to_stdout, dst)
        figures = {tool: {"wall": [], "ratio": [], "rss": []} for tool, *_ in jobs}
        for round_ in range(runs):
            walls = {}
            shift = round_ % len(jobs)  # a different tool goes first each round
            for tool, command, to_stdout, dst in jobs[shift:] + jobs[:shift]:
                walls[tool], rss = run_once(command, to_stdout, dst)
                figures[tool]["wall"].append(walls[tool])
                figures[tool]["rss"].append(rss)
            for tool in walls:
                figures[tool]["ratio"].append(walls[tool] / walls[FLOOR])
            print(f"{name} round {round_ + 1}: " +
                  ", ".join(f"{t} {w:.3f} s" for t, w in walls.items()), flush=True)
        outputs = [dst for tool, _, _, dst in jobs if tool in dict(builds)]
        if not same_bytes(outputs):
            sys.exit(f"{name}: the vandrel builds disagree on the output")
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
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    builds = [(label, os.path.abspath(path))
              for label, path in (b.split("=", 1) for b in args.vandrel)]
    results = measure(os.path.abspath(args.copy_loop), builds, args.data, max(args.runs, 1))
    os.makedirs(args.results, exist_ok=True)
    chart(results, os.path.join(args.results, "chart.svg"))
    text = (f"Machine: {machine()}; vandrel's best step level here: {best_level()}\n\n"
            f"Command: `bench/run.sh` ({args.runs} paired rounds after one warm-up, warm cache)\n\n"
            f"{table(results)}\n")
    with open(os.path.join(args.results, "results.md"), "w") as md:
        md.write(text)
    print(text)


if __name__ == "__main__":
    main()
