# The Windows program: cross-built with mingw-w64, then run under wine and compared
# byte for byte with the native build.
set -euo pipefail
source tools/lib.sh
need_packages_for build tests win64 wine

# Where 32-bit wine is installed too, `wine` starts every program through its 32-bit loader
# first: the 64-bit loader itself spares that.
[ ! -x /usr/lib/wine/wine64 ] || export VANDREL_WINE=/usr/lib/wine/wine64
check_windows_program mingw x86_64-w64-mingw32 win64 pei-x86-64

# The native narrowing table, and the tests' listing that their model narrows by, must be
# what Windows' own conversion gives today.
tools/regenerate-1251-table.sh build/mingw/codepage_1251_runs.inc build/mingw/windows-1251-units.txt
for pair in platform/codepage_1251_runs.inc:build/mingw/codepage_1251_runs.inc \
  tests/data/windows-1251-units.txt:build/mingw/windows-1251-units.txt; do
  if ! diff -u "${pair%%:*}" "${pair#*:}"; then
    echo "${pair%%:*} differs from what wine's WideCharToMultiByte gives"
    exit 1
  fi
done
echo "narrowing table and the tests' listing: the same as wine's WideCharToMultiByte(1251)"
