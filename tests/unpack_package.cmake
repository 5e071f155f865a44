# Makes the build's release packages and unpacks its archive into SHIPPED,
# so that the tests run what users get.
# cmake -DBUILD=... -DARCHIVE=... -DSHIPPED=... -P unpack_package.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target release-packages
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the release packages could not be made")
endif()
file(REMOVE_RECURSE ${SHIPPED})
file(MAKE_DIRECTORY ${SHIPPED})
file(ARCHIVE_EXTRACT INPUT ${ARCHIVE} DESTINATION ${SHIPPED})
message(STATUS "unpacked ${ARCHIVE} into ${SHIPPED}")
