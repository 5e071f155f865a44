# The Windows build's tests, run under Wine in a prefix of their own inside the
# build tree. The prefix is made afresh once per test run (the fixture
# wine.prefix) and its wineserver is stopped at the end (wine.stop).

find_program(HORLO_WINE wine REQUIRED)
find_program(HORLO_WINESERVER wineserver REQUIRED)
find_program(HORLO_OBJDUMP ${HORLO_MINGW_TRIPLE}-objdump REQUIRED)

set(HORLO_WINE_ENV
    WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml="
    # Wine takes the system's zone, and so the C runtime's daylight-saving
    # dates, from the Unix zone of the process that starts it.
    TZ=EST5EDT)

add_test(NAME wine.prefix
         COMMAND ${CMAKE_COMMAND} -DWINE=${HORLO_WINE} -DWINESERVER=${HORLO_WINESERVER}
                 -DPREFIX=${CMAKE_BINARY_DIR}/wineprefix -P ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.cmake)
add_test(NAME wine.stop COMMAND ${HORLO_WINESERVER} -k)
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${HORLO_WINE_ENV}")
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${HORLO_WINE_ENV}")

if(HORLO_UNIT_TESTS)
  add_test(NAME unit COMMAND ${HORLO_WINE} $<TARGET_FILE:horlo_unit_tests>)
  add_test(NAME soak COMMAND ${HORLO_WINE} $<TARGET_FILE:horlo_soak_tests>)
else()
  # Stand-ins for the programs around Horlo: another process that holds or
  # reads the file, and a Tribes.exe and foreign tools on PATH for the
  # launcher's cases.
  add_executable(file_holder win/file_holder.cpp)
  add_executable(stand_in_tribes win/stand_in_tribes.cpp)
  add_executable(foreign_tool win/foreign_tool.cpp)

  # The exe as it ships: Windows XP SP3 (XP x64) and later must load it.
  add_test(NAME xp_floor
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/win/check_exe.py
                   --objdump ${HORLO_OBJDUMP} --max-subsystem ${HORLO_SUBSYSTEM_VERSION}
                   ${HORLO_SHIPPED_PROGRAM})
  set_tests_properties(xp_floor PROPERTIES FIXTURES_REQUIRED shipped)
  # The zip as a player opens it.
  add_test(NAME zip
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_zip.py
                   --zip ${HORLO_PACKAGE_DIR}/${HORLO_ARCHIVE} --version ${PROJECT_VERSION})
  set_tests_properties(zip PROPERTIES FIXTURES_REQUIRED shipped)

  list(APPEND HORLO_E2E_GROUPS WindowsSharing BusyFile)
  horlo_add_e2e(e2e --wine ${HORLO_WINE} --holder $<TARGET_FILE:file_holder>)
  # The launcher's behaviour, and the folders and PATHs players have. The
  # launcher gives Horlo about thirty seconds of wall time to write its first
  # file, and every Wine process shares one wineserver: these run alone, so
  # that the cases hammering the file beside them cannot make Horlo's start
  # miss that time.
  foreach(group Launcher Folders)
    add_test(NAME launcher.${group}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_launcher.py
                     --shipped ${HORLO_SHIPPED_DIR} --wine ${HORLO_WINE}
                     --stand-in $<TARGET_FILE:stand_in_tribes>
                     --foreign-tool $<TARGET_FILE:foreign_tool> ${group})
    set_tests_properties(launcher.${group} PROPERTIES FIXTURES_REQUIRED shipped RUN_SERIAL TRUE)
  endforeach()
endif()

# Every test but the fixtures' own runs in the prefix.
get_property(horlo_tests DIRECTORY PROPERTY TESTS)
list(REMOVE_ITEM horlo_tests wine.prefix wine.stop xp_floor zip package)
foreach(test IN LISTS horlo_tests)
  get_test_property(${test} FIXTURES_REQUIRED fixtures)
  if(NOT fixtures)
    set(fixtures "")
  endif()
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${fixtures};wine"
                                          ENVIRONMENT "${HORLO_WINE_ENV}")
endforeach()
