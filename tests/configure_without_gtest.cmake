# A plain configure on a machine without GoogleTest (simulated with
# CMAKE_DISABLE_FIND_PACKAGE_GTest) builds the library and the command and
# says that the tests are off and why.
file(REMOVE_RECURSE "${WORK_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_CXX_COMPILER=${CXX})
if(NOT last_output MATCHES "tests are off: GoogleTest was not found")
  message(FATAL_ERROR "configure did not say why the tests are off:\n${last_output}")
endif()
run(${CMAKE_COMMAND} --build "${WORK_DIR}" --parallel 2)
foreach(f src/libflvpack.so tools/flvpack/flvpack)
  if(NOT EXISTS "${WORK_DIR}/${f}")
    message(FATAL_ERROR "not built without GoogleTest: ${f}")
  endif()
endforeach()
message(STATUS "without GoogleTest: library and command built, tests off")
