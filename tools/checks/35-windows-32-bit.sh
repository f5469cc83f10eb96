# The 32-bit Windows program, cross-built with mingw-w64 for i686, and its sources built as
# a 32-bit x86 Linux program, whose unit and end-to-end tests show the 32-bit widths and
# alignments that the 64-bit builds hide. Where this machine runs 32-bit x86 programs
# itself, the .exe runs under 32-bit wine and is compared byte for byte with the native
# build, as the 64-bit one is, and the Linux program's tests run natively. Where it runs
# none (a kernel without IA-32 emulation), 32-bit wine would run under qemu-i386, minutes a
# start: the two .exe's headers alone are checked (i386, GUI or console, no DLL beyond the
# system's), and
# the tests run under qemu-i386.
set -euo pipefail
source tools/lib.sh

if i386_runs_natively; then
  need_packages_for build tests win32 wine wine32 i386
  check_windows_program mingw32 i686-w64-mingw32 win32 pei-i386
  run_cross_tests i386 i686-linux-gnu -DVANDREL_RUN_NATIVELY=ON
  exit 0
fi

need_packages_for build tests win32 i386
cmake --preset mingw32
cmake --build --preset mingw32 -j "$(nproc)" --target vandrel vandrelc
check_exe_headers build/mingw32/vandrel.exe i686-w64-mingw32 pei-i386
check_exe_headers build/mingw32/vandrelc.exe i686-w64-mingw32 pei-i386 CUI
echo "skipped: vandrel.exe (32-bit) under wine: this machine runs no 32-bit x86 programs" \
  "(no IA-32 emulation in its kernel), and 32-bit wine under qemu-i386 takes minutes a start"

# qemu-i386 mixes up the thread pointers of a program's threads: one that waits in a system
# call while another runs can come back with the other's (its pthread_join then fails with
# EDEADLK). vandrel runs one thread; the one test that starts a second is left out here.
threaded=PosixWriteFile.HandsOverEveryByteThroughInterruptions
echo "skipped under qemu-i386: $threaded (a second thread, which the emulator mixes up)"
VANDREL_CTEST_EXCLUDE=$threaded run_cross_tests i386 i686-linux-gnu -DVANDREL_RUN_NATIVELY=OFF
