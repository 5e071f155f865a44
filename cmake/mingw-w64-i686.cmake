# 32-bit Windows, from Windows XP SP3 on.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HORLO_MINGW_TRIPLE i686-w64-mingw32)
# The PE header's subsystem version that XP's loader accepts.
set(HORLO_SUBSYSTEM_VERSION 5.01)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
