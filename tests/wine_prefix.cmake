# Makes a fresh Wine prefix at PREFIX and leaves its wineserver running, so
# that every test after it starts quickly in the same, known state.
# cmake -DWINE=... -DWINESERVER=... -DPREFIX=... -P wine_prefix.cmake
execute_process(COMMAND ${WINESERVER} -k ERROR_QUIET OUTPUT_QUIET)
file(REMOVE_RECURSE ${PREFIX})
set(ENV{WINEPREFIX} ${PREFIX})
# Wine's services outlive wineboot and would hold CTest's output pipes open:
# they get files instead.
execute_process(COMMAND ${WINESERVER} -p
                INPUT_FILE /dev/null OUTPUT_FILE ${PREFIX}.log ERROR_FILE ${PREFIX}.log)
execute_process(COMMAND ${WINE} wineboot -i
                INPUT_FILE /dev/null OUTPUT_FILE ${PREFIX}.log ERROR_FILE ${PREFIX}.log
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wineboot failed (${status}); see ${PREFIX}.log")
endif()
execute_process(COMMAND ${WINE} cmd.exe /c exit
                INPUT_FILE /dev/null OUTPUT_FILE ${PREFIX}.log ERROR_FILE ${PREFIX}.log
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Wine cannot run cmd.exe (${status}); see ${PREFIX}.log")
endif()
message(STATUS "Wine prefix ready: ${PREFIX}")
