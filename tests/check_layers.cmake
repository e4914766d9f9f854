# The library's folders depend on each other one way only:
#   flv -> manager, amf, common    (the packer and header builder are the
#                                   manager's operations, built on AMF0)
#   manager -> common              amf -> common
# Fails when a file in src/ includes a header of a folder it must not see.
#   cmake -DSOURCE_DIR=.../src -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_manager "manager;common")
set(allowed_amf "amf;common")
set(allowed_flv "flv;manager;amf;common")
set(allowed_common "common")

set(errors "")
foreach(layer manager amf flv common)
  file(GLOB files "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*$" "\\1" dir "${line}")
      if(NOT dir IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        list(APPEND errors "${rel}: ${line} (${layer} must not depend on ${dir})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(errors)
  string(REPLACE ";" "\n" errors "${errors}")
  message(FATAL_ERROR "include layering broken:\n${errors}")
endif()
message(STATUS "includes run one way: flv -> manager, amf, common")
