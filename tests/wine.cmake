# The Windows build's tests, run under Wine in a prefix of their own inside the
# build tree. The prefix is made afresh once per test run (the fixture
# wine.prefix) and its wineserver is stopped at the end (wine.stop).

find_program(HORLO_WINE wine REQUIRED)
find_program(HORLO_WINESERVER wineserver REQUIRED)
find_program(HORLO_OBJDUMP ${HORLO_MINGW_TRIPLE}-objdump REQUIRED)

add_executable(file_holder win/file_holder.cpp)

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

add_test(NAME imports
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${HORLO_OBJDUMP} -DEXE=$<TARGET_FILE:horlo>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.cmake)

add_test(NAME unit COMMAND ${HORLO_WINE} $<TARGET_FILE:horlo_unit_tests>)
add_test(NAME soak COMMAND ${HORLO_WINE} $<TARGET_FILE:horlo_soak_tests>)
list(APPEND HORLO_E2E_GROUPS WindowsSharing)
horlo_add_e2e(e2e --wine ${HORLO_WINE} --holder $<TARGET_FILE:file_holder>)

get_property(horlo_tests DIRECTORY PROPERTY TESTS)
list(REMOVE_ITEM horlo_tests wine.prefix wine.stop imports)
set_tests_properties(${horlo_tests} PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${HORLO_WINE_ENV}")
