# The benchmarks build, and vandrel agrees with the plain Python recoder on a small file of
# the benchmark's data. The benchmarks themselves are not run here: bench/run.sh does that.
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
