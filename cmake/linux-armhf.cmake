# 32-bit ARM Linux with hardware floating point: 32-bit Raspberry Pi OS on a
# Raspberry Pi 2 to 4 (armv7l).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(HORLO_LINUX_TRIPLE arm-linux-gnueabihf)
set(HORLO_QEMU_CPU arm)
set(HORLO_DEB_ARCH armhf)
set(HORLO_ARCHIVE_ARCH armhf)
# A 64-bit time_t, as on the Windows exes: glibc's default on 32-bit ARM is
# 32 bits, which runs out in January 2038.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm.cmake)
