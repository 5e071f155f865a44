# 64-bit Windows, from Windows XP x64 and Server 2003 on.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HORLO_MINGW_TRIPLE x86_64-w64-mingw32)
# The PE header's subsystem version that XP x64's loader accepts.
set(HORLO_SUBSYSTEM_VERSION 5.02)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
