# vandrel: cross-building the Linux arm64 program with Debian's g++-aarch64-linux-gnu. The
# programs it builds run on this machine through qemu-user (package qemu-user, and dpkg's
# arm64 architecture with libc6:arm64 and libstdc++6:arm64), so ctest runs the tests as it
# does natively.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VANDREL_CROSS_PREFIX aarch64-linux-gnu)
set(VANDREL_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
