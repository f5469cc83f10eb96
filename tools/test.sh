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
for stage in tools/checks/*.sh; do
  name=$(basename "$stage" .sh)
  echo "=== $name"
  # Processor time too: on a shared machine the wall clock tells the neighbours' load.
  TIMEFORMAT="=== $name: %0R s (processor: %0U s user, %0S s system)"
  if time bash "$stage"; then
    passed=$((passed + 1))
  else
    failed+=("$name")
  fi
done

# What the run leaves behind: wine processes of the prefixes made under build/, and new
# entries in the temporary folder. Other users of a shared machine may make some there too,
# so only CI (CI=true, alone on its machine) counts them as a failure.
left=()
for environ in /proc/[0-9]*/environ; do
  tr '\0' '\n' <"$environ" 2>/dev/null | grep -q "^WINEPREFIX=$PWD/" &&
    left+=("$(tr '\0' ' ' <"${environ%/environ}/cmdline" 2>/dev/null)")
done
if [ ${#left[@]} -gt 0 ]; then
  printf 'left running: %s\n' "${left[@]}"
  failed+=("wine processes left")
fi
new_temporary=$(comm -13 <(sort <<<"$temporary_before") <(ls -A "$temporary" | sort))
if [ -n "$new_temporary" ]; then
  echo "left in $temporary:" $new_temporary
  [ "${CI:-}" != true ] || failed+=("files left in $temporary")
fi

[ ${#failed[@]} -eq 0 ] || echo "failed: ${failed[*]}"
echo "stages: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
