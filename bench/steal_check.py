#!/usr/bin/env python3
# vandrel: checks on this machine whether a virtual machine's steal time (the time the host
# ran something else while a virtual processor had work) enters a child's CPU time, which
# compare.py takes as each run's figure.
"""Usage: steal_check.py [--seconds S] [--cpu N] [--load]

Runs a busy child of fixed work pinned to one processor, alone and then with a second busy
child pinned beside it on the same processor, and reads that processor's steal time from
/proc/stat (the 8th value of its cpuN line) before and after. With --load a busy loop runs
on every other processor too, which is the likeliest way to make the host take processors
away. For each case it prints the wall time, the children's CPU time (user + system from
wait4's rusage) and the steal, the idle time and what other tasks ran on that processor (from its /proc/stat
line, less the children's time, in ticks of 10 ms): where steal does not enter the CPU
time, CPU time + steal + idle + other tasks comes to the wall time; where it enters, the
CPU time alone stays near the wall time less the idle and other tasks, whatever the steal."""

import argparse
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
BUSY = [sys.executable, "-c", "import sys\nfor _ in range(int(sys.argv[1])): pass"]


def cpu_fields(cpu):
    """user, nice, system, idle, iowait, irq, softirq, steal of processor cpu, in seconds."""
    with open("/proc/stat") as stat:
        for row in stat:
            fields = row.split()
            if fields[0] == f"cpu{cpu}":
                return [int(v) / TICK for v in fields[1:9]]
    sys.exit(f"no cpu{cpu} in /proc/stat")


def spawn(command, cpu):
    pid = os.posix_spawn("/usr/bin/taskset", ["taskset", "-c", str(cpu)] + command, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)])
    return pid


def cpu_time(pid):
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"a busy child failed: {status}")
    return usage.ru_utime + usage.ru_stime


def iterations_for(seconds, cpu):
    """Iterations of the busy loop that take about seconds on a processor of its own."""
    n = 20_000_000
    return int(n * seconds / cpu_time(spawn(BUSY + [str(n)], cpu)))


def case(title, n, cpu, beside):
    before = cpu_fields(cpu)
    start = time.perf_counter()
    pids = [spawn(BUSY + [str(n)], cpu) for _ in range(1 + beside)]
    times = [cpu_time(pid) for pid in pids]
    wall = time.perf_counter() - start
    after = cpu_fields(cpu)
    steal = after[7] - before[7]
    idle = after[3] - before[3] + after[4] - before[4]
    # What the processor ran in all (user, nice, system, irq, softirq), less the children's.
    others = sum(after[i] - before[i] for i in (0, 1, 2, 5, 6)) - sum(times)
    print(f"{title}: wall {wall:.2f} s; the children's CPU time "
          f"{' + '.join(f'{t:.2f}' for t in times)} = {sum(times):.2f} s; on cpu{cpu}: steal "
          f"{steal:.2f} s, idle {idle:.2f} s, other tasks {others:.2f} s; wall - the children's "
          f"CPU time - steal - idle - other tasks {wall - sum(times) - steal - idle - others:+.2f} s",
          flush=True)
    return wall, sum(times), steal


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--load", action="store_true",
                        help="a busy loop on every other processor during the cases")
    args = parser.parse_args()
    n = iterations_for(args.seconds, args.cpu)
    load = []
    if args.load:
        for other in range(os.cpu_count()):
            if other != args.cpu:
                load.append(os.posix_spawn("/usr/bin/taskset",
                                           ["taskset", "-c", str(other), "sh", "-c",
                                            "while :; do :; done"], os.environ))
    try:
        case("alone", n, args.cpu, 0)
        case("with a busy child beside it", n, args.cpu, 1)
    finally:
        for pid in load:
            os.kill(pid, 9)
            os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
