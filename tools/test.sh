#!/usr/bin/env bash
# vandrel: installs what the tests need, builds, and runs every test. Each stage is a
# script in tools/checks, run in order; the run fails when any stage fails, or when it
# leaves a wine process or a file in the temporary folder behind.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

# Every stage's packages with one apt-get install (tools/debian-packages.txt), not one
# install a stage.
TIMEFORMAT="=== packages: %0R s (processor: %0U s user, %0S s system)"
# shellcheck disable=SC2046  # one word a group
time need_packages_for $(package_groups) || { echo "the packages could not be installed"; exit 1; }

temporary=${TMPDIR:-/tmp}
temporary_before=$(ls -A "$temporary")
failed=()
passed=0
counted() {
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); else failed+=("$1"); fi
}
# Processor time too: on a shared machine the wall clock tells the neighbours' load.
timed_stage() {
  TIMEFORMAT="=== $(basename "$1" .sh): %0R s (processor: %0U s user, %0S s system)"
  time bash "$1"
}

# Stages that share a number run side by side, each one's output shown when it ends (30: the
# fuzzers beside wine, which mostly waits); the others run one after another.
logs=build/stage-logs
mkdir -p "$logs"
stages=(tools/checks/*.sh)
i=0
while [ $i -lt ${#stages[@]} ]; do
  number=$(basename "${stages[$i]}")
  number=${number%%-*}
  group=()
  while [ $i -lt ${#stages[@]} ] && [[ "$(basename "${stages[$i]}")" == "$number"-* ]]; do
    group+=("${stages[$i]}")
    i=$((i + 1))
  done
  if [ ${#group[@]} -eq 1 ]; then
    echo "=== $(basename "${group[0]}" .sh)"
    status=0
    timed_stage "${group[0]}" || status=$?
    counted "$(basename "${group[0]}" .sh)" "$status"
    continue
  fi
  pids=()
  for stage in "${group[@]}"; do
    timed_stage "$stage" >"$logs/$(basename "$stage" .sh).log" 2>&1 </dev/null &
    pids+=($!)
  done
  for j in "${!group[@]}"; do
    name=$(basename "${group[$j]}" .sh)
    status=0
    wait "${pids[$j]}" || status=$?
    echo "=== $name (beside the other stages numbered $number)"
    cat "$logs/$name.log"
    counted "$name" "$status"
  done
done

# What the run leaves behind: wine processes of the prefixes made under build/, and new
# entries in the temporary folder. Other users of a shared machine may make some there too,
# so only CI (CI=true, alone on its machine) counts them as a failure.
left=()
for environ in /proc/[0-9]*/environ; do
  { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -q "^WINEPREFIX=$PWD/" &&
    left+=("$({ tr '\0' ' ' <"${environ%/environ}/cmdline"; } 2>/dev/null)")
done
left_behind=()
if [ ${#left[@]} -gt 0 ]; then
  printf 'left running: %s\n' "${left[@]}"
  left_behind+=("wine processes")
fi
new_temporary=$(comm -13 <(sort <<<"$temporary_before") <(ls -A "$temporary" | sort))
if [ -n "$new_temporary" ]; then
  echo "left in $temporary:" $new_temporary
  [ "${CI:-}" != true ] || left_behind+=("files in $temporary")
fi

[ ${#failed[@]} -eq 0 ] || echo "failed stages: ${failed[*]}"
[ ${#left_behind[@]} -eq 0 ] || echo "left behind: ${left_behind[*]}"
echo "stages: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ] && [ ${#left_behind[@]} -eq 0 ]
