#!/usr/bin/env bash
# vandrel: installs what the tests need, builds, and runs every test. Each stage is a
# script in tools/checks, run in order; the run fails when any stage fails.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

failed=()
passed=0
for stage in tools/checks/*.sh; do
  name=$(basename "$stage" .sh)
  echo "=== $name"
  if bash "$stage"; then
    passed=$((passed + 1))
  else
    failed+=("$name")
  fi
done
[ ${#failed[@]} -eq 0 ] || echo "failed stages: ${failed[*]}"
echo "stages: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
