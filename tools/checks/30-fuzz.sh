# The libFuzzer targets, each run for a bounded time from the seed corpus in fuzz/corpus.
# Fails on a crash, a leak, a sanitizer report or a mismatch with the reference or with
# libxml2's reading (an abort).
# VANDREL_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
source tools/lib.sh
need_packages_for build fuzz
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"

seconds=${VANDREL_FUZZ_SECONDS:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=(fuzz_recode fuzz_text_channel fuzz_command_line fuzz_conversion_ways fuzz_xml_promise)
pids=()
for target in "${targets[@]}"; do
  # The seeds are copied: what the run discovers never lands in the repository.
  mkdir -p "$work/$target/corpus" "$work/$target/found"
  cp fuzz/corpus/"$target"/* "$work/$target/corpus/"
  (cd "$work/$target/found" &&
    "$OLDPWD/build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=8192 \
      -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 "$work/$target/corpus" \
      >"$work/$target/log" 2>&1) &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: clean ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target/log" | grep -o '[0-9]*$') runs)"
  else
    failed=1
    echo "$target: FAILED"
    tail -n 60 "$work/$target/log"
    for found in "$work/$target/found"/*; do
      [ -e "$found" ] && echo "input: $(basename "$found"): $(base64 -w0 "$found")"
    done
  fi
done
exit $failed
