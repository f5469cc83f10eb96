# vandrel: the sources as a 32-bit x86 Linux program, cross-built with Debian's
# g++-i686-linux-gnu: the 32-bit Windows program's widths and alignments (32-bit size_t and
# pointers, 8-byte values aligned to 4) in a program whose tests run here, under qemu-i386
# (package qemu-user, and dpkg's i386 architecture with libc6:i386 and libstdc++6:i386)
# where the kernel runs no 32-bit programs itself.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VANDREL_CROSS_PREFIX i686-linux-gnu)
set(VANDREL_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
