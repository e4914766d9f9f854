# Configures, builds and runs tests/subproject, which adds the flvpack source
# tree with add_subdirectory, in a scratch directory.
file(REMOVE_RECURSE "${WORK_DIR}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}" -G Ninja
    -DFLVPACK_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build "${WORK_DIR}")
run("${WORK_DIR}/consumer")
if(NOT last_output MATCHES "flvpack consumer ok")
  message(FATAL_ERROR "subproject consumer printed: ${last_output}")
endif()
message(STATUS "add_subdirectory consumer ran")
