# vandrel: what the mingw-w64 toolchain files share. The including file sets
# CMAKE_SYSTEM_PROCESSOR and VANDREL_MINGW_PREFIX (the compiler's triplet) first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VANDREL_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${VANDREL_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${VANDREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VANDREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC does not align the Windows stack for 32- and 64-byte vector spills, so an aligned move
# of one could fault on a processor that takes the wide steps: the assembler writes every
# aligned vector move as an unaligned one, which costs nothing on those processors.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
