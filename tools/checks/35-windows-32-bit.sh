# The 32-bit Windows program, cross-built with mingw-w64 for i686: its headers checked (i386,
# GUI, no DLL beyond the system's). Where this machine runs 32-bit x86 programs itself, it
# is run under 32-bit wine and compared byte for byte with the native build, as the 64-bit
# one is. Where it runs none, 32-bit wine would run under qemu-i386, minutes a start: the
# wine checks are skipped there. On every machine the same sources are built as a 32-bit x86
# Linux program, whose unit and end-to-end tests run under qemu-i386: the 32-bit widths and
# alignments that the 64-bit builds hide.
set -euo pipefail
source tools/lib.sh

if i386_runs_natively; then
  need_packages_for build tests win32 wine wine32 i386
  check_windows_program mingw32 i686-w64-mingw32 win32 pei-i386
else
  need_packages_for build tests win32 i386
  cmake --preset mingw32
  cmake --build --preset mingw32 -j "$(nproc)" --target vandrel
  check_exe_headers build/mingw32/vandrel.exe i686-w64-mingw32 pei-i386
  echo "skipped: vandrel.exe (32-bit) under wine: this machine runs no 32-bit x86 programs" \
    "(no IA-32 emulation in its kernel), and 32-bit wine under qemu-i386 takes minutes a start"
fi

# qemu-i386 mixes up the thread pointers of a program's threads: one that waits in a system
# call while another runs can come back with the other's (its pthread_join then fails with
# EDEADLK). vandrel runs one thread; the one test that starts a second is left out here.
threaded=PosixWriteFile.HandsOverEveryByteThroughInterruptions
echo "skipped under qemu-i386: $threaded (a second thread, which the emulator mixes up)"
VANDREL_CTEST_EXCLUDE=$threaded run_cross_tests i386 i686-linux-gnu
