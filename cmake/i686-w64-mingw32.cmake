# vandrel: cross-building the 32-bit Windows program with Debian's mingw-w64
# (g++-mingw-w64-i686). Its default processor is a plain i686: no SSE2 is assumed, so the
# program runs on the oldest machines that still run Windows.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VANDREL_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
