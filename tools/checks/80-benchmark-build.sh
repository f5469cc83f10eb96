# The benchmarks build, vandrel agrees with the plain Python recoder on a small file of the
# benchmark's data, and bench/compare.py, the benchmark's method, runs through in its tiny
# mode (3 pairs on files of 2 MiB, callgrind on 1 MiB), so that it cannot rot. No time is
# asserted: bench/run.sh does the measuring.
set -euo pipefail
source tools/lib.sh
need_packages_for build bench
cmake -S . -B build/bench-check -DCMAKE_BUILD_TYPE=Release -DVANDREL_WERROR=ON \
  -DVANDREL_BUILD_TESTS=OFF -DVANDREL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/bench-check -j "$(nproc)" --target vandrel vandrel_recode_bench vandrel_copy_loop
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for shape in "" --one-line; do
  python3 bench/make_xml.py "$work/in.xml" 2 $shape
  build/bench-check/vandrel "$work/in.xml" "$work/vandrel.txt"
  python3 bench/recode.py "$work/in.xml" "$work/python.txt"
  cmp "$work/vandrel.txt" "$work/python.txt"
  echo "vandrel and Python agree on 2 MiB of benchmark data ${shape:-(many lines)}"
done

# The method in small: the same build under two names, so that the comparison of the builds'
# bytes, statuses and messages runs too.
mkdir "$work/data"
python3 bench/make_xml.py "$work/data/lines.xml" 2
python3 bench/make_xml.py "$work/data/short.xml" 2 --short-cyrillic
python3 bench/make_xml.py "$work/data/one-line.xml" 2 --one-line
python3 bench/make_xml.py "$work/data/unmapped.xml" 2 --unmapped-every 4
python3 bench/compare.py build/bench-check/bench/vandrel_copy_loop "$work/data" "$work/results" \
  --tiny --pairs 3 --out "$work/out" --callgrind-mib 1 \
  --vandrel "vandrel=build/bench-check/vandrel" --vandrel "vandrel again=build/bench-check/vandrel" \
  --callgrind "vandrel=build/bench-check/vandrel" >"$work/compare.log"
for part in "the copy loop against itself" "CPU ratio to the copy loop" \
    "copy loop writing vandrel's bytes" "instructions per input byte" \
    "CPU ratio to the default mode"; do
  grep -q "$part" "$work/results/results.md" || {
    cat "$work/compare.log"
    echo "FAILED: bench/compare.py --tiny wrote no '$part'"
    exit 1
  }
done
[ -s "$work/results/chart.svg" ]
echo "bench/compare.py ran through in its tiny mode (nothing timed is asserted)"
