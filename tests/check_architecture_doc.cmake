# docs/architecture.md names every unit of serve/ (a .h with its .cpp), in
# backticks, so that the page of the server's wings stays true as units
# come and go.
#   cmake -DSOURCE_DIR=.../tools/flvpack -DDOC=.../docs/architecture.md -P check_architecture_doc.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${DOC}" doc)
file(GLOB_RECURSE files "${SOURCE_DIR}/serve/*.h" "${SOURCE_DIR}/serve/*.cpp")
set(missing "")
foreach(f IN LISTS files)
  get_filename_component(unit "${f}" NAME_WE)
  string(FIND "${doc}" "`${unit}`" plain)
  string(FIND "${doc}" "`${unit}.h`" header)
  if(plain EQUAL -1 AND header EQUAL -1)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
    string(REGEX REPLACE "\\.(h|cpp)$" "" rel "${rel}")
    list(APPEND missing "${rel}")
  endif()
endforeach()
if(missing)
  list(REMOVE_DUPLICATES missing)
  string(REPLACE ";" "\n  " missing "${missing}")
  message(FATAL_ERROR "docs/architecture.md does not name these units of serve/:\n  ${missing}")
endif()
message(STATUS "docs/architecture.md names every unit of serve/")
