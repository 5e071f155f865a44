# 64-bit ARM Linux: 64-bit Raspberry Pi OS, the cloud's ARM machines.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HORLO_LINUX_TRIPLE aarch64-linux-gnu)
set(HORLO_QEMU_CPU aarch64)
set(HORLO_DEB_ARCH arm64)
set(HORLO_ARCHIVE_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-arm.cmake)
