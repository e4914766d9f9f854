# Configures, builds and runs tests/subproject, which adds the flvpack source
# tree with add_subdirectory, in a scratch directory.
file(REMOVE_RECURSE "${WORK_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}" -G Ninja
    -DFLVPACK_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build "${WORK_DIR}")
run("${WORK_DIR}/consumer")
if(NOT last_output MATCHES "flvpack consumer ok")
  message(FATAL_ERROR "subproject consumer printed: ${last_output}")
endif()
message(STATUS "add_subdirectory consumer ran")
