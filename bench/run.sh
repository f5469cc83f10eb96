#!/usr/bin/env bash
# vandrel: the whole benchmark in one go: builds, makes the data, times every tool, draws
# the chart and runs the recoding micro-benchmark. Not part of the tests: it takes minutes.
#   bench/run.sh [RUNS]      RUNS paired rounds per file, 5 by default
# The data (300 MiB) goes to build/bench and is never committed; the figures go to
# bench/results (results.md and chart.svg, which the README shows).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh
runs=${1:-5}

need_packages cmake g++ make libbenchmark-dev python3 time icu-devtools libc-bin coreutils
cmake --preset release -DVANDREL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset release -j "$(nproc)" --target vandrel vandrel_recode_bench

data=build/bench
mkdir -p "$data"
[ -f "$data/lines.xml" ] || python3 bench/make_xml.py "$data/lines.xml" 200
[ -f "$data/one-line.xml" ] || python3 bench/make_xml.py "$data/one-line.xml" 100 --one-line

python3 bench/compare.py build/release/vandrel "$data" bench/results --runs "$runs"

{
  echo
  echo "Line recoding alone (\`build/release/bench/vandrel_recode_bench\`, median of 5):"
  echo
  echo '```'
  build/release/bench/vandrel_recode_bench --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^(Benchmark|-|BM_.*_median)'
  echo '```'
} | tee -a bench/results/results.md
