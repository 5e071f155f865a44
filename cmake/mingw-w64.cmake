# Cross build for Windows with Debian's mingw-w64, included by the toolchain
# file of each width after it has set HORLO_MINGW_TRIPLE and the processor.
set(CMAKE_SYSTEM_NAME Windows)

# Two thread models, two jobs. The -win32 compilers build the exes that ship:
# their runtime imports only what Windows XP SP3 has. GoogleTest needs
# std::mutex, which only the -posix compilers give, but their runtime
# (winpthreads) imports GetTickCount64, which XP lacks: they build the unit
# tests alone (HORLO_MINGW_THREADS=posix).
set(HORLO_MINGW_THREADS win32 CACHE STRING "mingw-w64 thread model: win32 (the exes) or posix (unit tests)")
set_property(CACHE HORLO_MINGW_THREADS PROPERTY STRINGS win32 posix)
set(CMAKE_C_COMPILER ${HORLO_MINGW_TRIPLE}-gcc-${HORLO_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${HORLO_MINGW_TRIPLE}-g++-${HORLO_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${HORLO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HORLO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The release packages strip the exe with the cross binutils.
set(CMAKE_STRIP ${HORLO_MINGW_TRIPLE}-strip)
