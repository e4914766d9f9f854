# The first commands most people type, in a fresh build tree:
#   cmake -S . -B build && cmake --build build
# with CMake's default generator on Linux (Unix Makefiles), which runs the
# custom steps (npm for the page's player) in other ways than Ninja does.
file(REMOVE_RECURSE "${WORK_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "Unix Makefiles"
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build "${WORK_DIR}" --parallel ${JOBS})
foreach(f src/libflvpack.so tools/flvpack/flvpack)
  if(NOT EXISTS "${WORK_DIR}/${f}")
    message(FATAL_ERROR "the default generator did not build ${f}")
  endif()
endforeach()
message(STATUS "cmake -S . -B build && cmake --build build: built with Unix Makefiles")
