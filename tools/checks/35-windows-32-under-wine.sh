# The 32-bit Windows program: cross-built with mingw-w64 for i686, then run under 32-bit
# wine and compared byte for byte with the native build, as the 64-bit one is.
set -euo pipefail
source tools/lib.sh
need_architecture i386
need_packages cmake g++ make g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386 \
  xvfb xauth xdotool locales python3 unzip

need_i386_programs
if [ "$VANDREL_I386_EMULATED" = 1 ]; then
  echo "32-bit programs run under qemu-i386 here, a minute a start: the short wine checks only"
  export VANDREL_WINE_QUICK=1
fi
check_windows_program mingw32 i686-w64-mingw32 win32
