#!/usr/bin/env bash
# vandrel: the whole benchmark in one go: builds vandrel with every step level and with the
# lower levels alone, makes the data, times every tool against a plain copy loop by CPU time
# in interleaved pairs, decides the targets of bench/targets.py, counts the recoding's
# instructions under callgrind, draws the chart and runs the recoding micro-benchmark. Not
# part of the tests: it takes minutes.
#   bench/run.sh [PAIRS]     PAIRS pairs with the copy loop per tool and file, 15 by default
#                            (at least 15); bench/compare.py says the method
# The data (700 MiB) goes to build/bench and is never committed; the figures go to
# bench/results (results.md and chart.svg, which docs/performance.md shows). Exit status 3:
# the run is rejected (the copy loop against itself was off on a file in every try).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh
pairs=${1:-15}

need_packages cmake g++ make libbenchmark-dev python3 time icu-devtools libc-bin coreutils valgrind
cmake --preset release -DVANDREL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset release -j "$(nproc)" --target vandrel vandrel_recode_bench vandrel_copy_loop
# The same program with the levels above avx2, and above portable, left out: the level that
# a processor without them would run.
for level in avx2 portable; do
  cmake -S . -B "build/bench-$level" -DCMAKE_BUILD_TYPE=Release -DVANDREL_STEPS=$level \
    -DVANDREL_BUILD_TESTS=OFF >/dev/null
  cmake --build "build/bench-$level" -j "$(nproc)" --target vandrel
done

data=build/bench
mkdir -p "$data"
[ -f "$data/lines.xml" ] || python3 bench/make_xml.py "$data/lines.xml" 200
[ -f "$data/short.xml" ] || python3 bench/make_xml.py "$data/short.xml" 200 --short-cyrillic
[ -f "$data/one-line.xml" ] || python3 bench/make_xml.py "$data/one-line.xml" 100 --one-line
[ -f "$data/unmapped.xml" ] || python3 bench/make_xml.py "$data/unmapped.xml" 200 \
  --unmapped-every "$(python3 -c 'import sys; sys.path.insert(0, "bench"); import targets; print(targets.UNMAPPED_EVERY)')"

# The outputs go to a tmpfs where there is one, each run's made fresh (compare.py deletes the
# one before, untimed): on ext4 the write-out to disk would be timed.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then out=$(mktemp -d /dev/shm/vandrel-bench.XXXXXX); else out=$(mktemp -d); fi
trap 'rm -rf "$out"' EXIT
# valgrind runs neither the AVX-512 level nor, so, the default build's widest steps: the
# instructions are counted for the avx2 and portable builds.
python3 bench/compare.py build/release/bench/vandrel_copy_loop "$data" bench/results \
  --pairs "$pairs" --out "$out" \
  --vandrel "vandrel=build/release/vandrel" \
  --vandrel "vandrel avx2=build/bench-avx2/vandrel" \
  --vandrel "vandrel portable=build/bench-portable/vandrel" \
  --callgrind "vandrel avx2=build/bench-avx2/vandrel" \
  --callgrind "vandrel portable=build/bench-portable/vandrel"

{
  echo
  echo "Line recoding alone (\`build/release/bench/vandrel_recode_bench\`, median of 5):"
  echo
  echo '```'
  build/release/bench/vandrel_recode_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^(Benchmark|-|Recode.*_median)'
  echo '```'
} | tee -a bench/results/results.md
