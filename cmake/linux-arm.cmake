# Cross build for Linux on ARM with Debian's cross compilers, included by the
# toolchain file of each architecture after it has set HORLO_LINUX_TRIPLE,
# the processor and the names its packages carry.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${HORLO_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HORLO_LINUX_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${HORLO_LINUX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_STRIP ${HORLO_LINUX_TRIPLE}-strip)
# The tests run the programs under qemu's user-mode emulation; -L names the
# ARM C library for the dynamically linked ones (the unit tests).
set(HORLO_QEMU qemu-${HORLO_QEMU_CPU}-static -L /usr/${HORLO_LINUX_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR ${HORLO_QEMU})
