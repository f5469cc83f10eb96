# vandrel: what the Linux cross toolchain files share. The including file sets
# CMAKE_SYSTEM_PROCESSOR, VANDREL_CROSS_PREFIX (the compiler's triplet) and VANDREL_QEMU (the
# qemu-user program that runs the target's programs here) first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VANDREL_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VANDREL_CROSS_PREFIX}-g++)

# Debian's cross libraries (libc6-dev-arm64-cross and the like) live under this root.
set(CMAKE_FIND_ROOT_PATH /usr/${VANDREL_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run on Debian's own libraries of the target's architecture (dpkg's foreign
# architecture, libc6 and libstdc++6 of it), as on such a Debian system: with the C
# library's character sets (iconv) too, which the cross libraries lack. The cross libraries
# serve the link only; once the others are installed the loader cache names them, and a
# run on the cross loader (-L /usr/TRIPLET) would mix two builds of the C library.
#
# ctest runs the tests through the emulator, called directly: no binfmt_misc registration.
# VANDREL_RUN_NATIVELY=ON, where this machine runs the target's programs itself (an x86-64
# kernel with IA-32 emulation runs i386 ones), runs them without it.
if(NOT VANDREL_RUN_NATIVELY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANDREL_QEMU} -L /)
endif()
