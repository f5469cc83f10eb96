# vandrel: cross-building the Linux arm64 program with Debian's g++-aarch64-linux-gnu. The
# programs it builds run on this machine through qemu-user (package qemu-user), so ctest
# runs the tests as it does natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VANDREL_CROSS_PREFIX aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VANDREL_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VANDREL_CROSS_PREFIX}-g++)

# Debian's cross libraries (libc6-arm64-cross and the like) live under this root.
set(CMAKE_FIND_ROOT_PATH /usr/${VANDREL_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run on Debian's own arm64 libraries (dpkg's arm64 architecture, libc6:arm64
# and libstdc++6:arm64), as on an arm64 Debian system; the cross libraries above serve the
# link only. Once those are installed the loader cache names them, and a run on the cross
# loader (-L /usr/aarch64-linux-gnu) would mix two builds of the C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
