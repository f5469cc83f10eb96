# The Windows program: cross-built with mingw-w64, then run under wine and compared
# byte for byte with the native build.
set -euo pipefail
source tools/lib.sh
need_packages cmake g++ make libgtest-dev libgmock-dev g++-mingw-w64-x86-64 wine wine64 \
  xvfb xauth xdotool locales python3 binutils-mingw-w64-x86-64

# Wine makes the ANSI code page 1251 only for a Russian locale that the system knows.
if ! locale -a | grep -qix 'ru_RU.utf8'; then
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi

cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target vandrel
cmake --preset mingw
cmake --build --preset mingw -j "$(nproc)"

# A windowless program of the graphical subsystem that needs no DLL beyond the system's.
headers=$(x86_64-w64-mingw32-objdump -p build/mingw/vandrel.exe)
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || { echo "vandrel.exe: not a GUI program"; exit 1; }
unexpected=$(grep 'DLL Name:' <<<"$headers" | grep -viE 'kernel32|user32|msvcrt' || true)
[ -z "$unexpected" ] || { echo "vandrel.exe needs more than the system's DLLs: $unexpected"; exit 1; }

# The native narrowing table must be what Windows' own conversion gives today.
tools/regenerate-1251-table.sh build/mingw/codepage_1251_runs.inc
if ! diff -u platform/codepage_1251_runs.inc build/mingw/codepage_1251_runs.inc; then
  echo "platform/codepage_1251_runs.inc differs from what wine's WideCharToMultiByte gives"
  exit 1
fi
echo "narrowing table: the same as wine's WideCharToMultiByte(1251)"

python3 tests/wine/check_exe.py --exe-dir build/mingw --posix build/dev/vandrel \
  --work build/mingw/wine-checks
