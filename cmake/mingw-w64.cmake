# Cross build for Windows with Debian's mingw-w64, included by the toolchain
# file of each width after it has set HORLO_MINGW_TRIPLE and the processor.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix thread model: GoogleTest needs std::mutex and friends.
set(CMAKE_C_COMPILER ${HORLO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HORLO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HORLO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${HORLO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The release packages strip the exe with the cross binutils.
set(CMAKE_STRIP ${HORLO_MINGW_TRIPLE}-strip)
