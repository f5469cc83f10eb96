#!/usr/bin/env bash
# vandrel: regenerates the POSIX narrowing table from Windows' own WideCharToMultiByte,
# run under wine. Writes platform/codepage_1251_runs.inc (or the file named) and the tests'
# listing of Windows' unguarded bytes, tests/data/windows-1251-units.txt (or the second file
# named), which the tests' model of the narrowing holds the table to.
#
#   tools/regenerate-1251-table.sh [OUTPUT [LISTING]]
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:-platform/codepage_1251_runs.inc}
listing=${2:-tests/data/windows-1251-units.txt}

cmake --preset mingw >/dev/null
cmake --build --preset mingw --target vandrel_narrow_table >/dev/null

# A fresh prefix of its own, quiet, bounded; no display is needed.
work=build/mingw/table
rm -rf "$work"
mkdir -p "$work/prefix" "$work/tmp"
# Wine's server keeps its socket folder in TMPDIR, which would outlive it in /tmp; its menu
# builder would write menus and file types into the home folder.
export WINEPREFIX="$PWD/$work/prefix" TMPDIR="$PWD/$work/tmp" WINEDEBUG=-all LC_ALL=C \
  WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cp build/mingw/tools/windows/vandrel_narrow_table.exe "$work/"
# Every process of the prefix ends with the script, however it ends.
trap 'timeout 60 wineserver -k 2>/dev/null || true' EXIT
status=0
# VANDREL_WINE names the loader (default wine): see tools/checks/30-windows-under-wine.sh.
generate() {
  (cd "$work" && timeout 300 "${VANDREL_WINE:-wine}" vandrel_narrow_table.exe "$@" >generated \
    2>table.log </dev/null) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "the table generator failed (status $status):" >&2
    cat "$work/table.log" >&2
    exit 1
  fi
}
generate
cp "$work/generated" "$output"
echo "wrote $output ($(grep -c '^{' "$output") runs)"
generate --listing
mkdir -p "$(dirname "$listing")"
cp "$work/generated" "$listing"
echo "wrote $listing ($(grep -c '^U+' "$listing") units)"
