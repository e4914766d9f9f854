# The command's floors include one way only, from one include root:
#   input/   the readers: nothing of the command above it, neither the
#            library's header nor Asio
#   output/  input/ and the library's public header
#   rtmp/    input/, output/, the library's AMF0 encoder, Asio
#   serve/   everything below it
#   mux.cpp, main.cpp: the commands; mux.cpp does not see serve/
# Fails when a file includes a header of a floor it must not see.
#   cmake -DSOURCE_DIR=.../tools/flvpack -P check_tool_layers.cmake
cmake_minimum_required(VERSION 3.25)
# The forbidden includes of each floor, as regular expressions over the
# included name.
set(forbidden_input "^(output|rtmp|serve)/;^mux\\.h$;^flvpack\\.h$;^asio")
set(forbidden_output "^(rtmp|serve)/;^mux\\.h$")
set(forbidden_rtmp "^serve/;^mux\\.h$")
set(forbidden_serve "^mux\\.h$")
set(forbidden_mux "^serve/")

set(errors "")
function(check floor files)
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
      foreach(pattern IN LISTS forbidden_${floor})
        if(name MATCHES "${pattern}")
          file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
          list(APPEND errors "${rel}: ${line} (${floor} must not include ${name})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

foreach(floor input output rtmp serve)
  file(GLOB files "${SOURCE_DIR}/${floor}/*.h" "${SOURCE_DIR}/${floor}/*.cpp")
  check(${floor} "${files}")
endforeach()
file(GLOB commands "${SOURCE_DIR}/mux.cpp" "${SOURCE_DIR}/mux.h")
check(mux "${commands}")

# Inside serve/, the server is the top: the connections reach the streams
# through the directory (serve/stream_directory.h), never the server, so
# only the server itself and the command that runs it include its header.
file(GLOB serve_files "${SOURCE_DIR}/serve/*.h" "${SOURCE_DIR}/serve/*.cpp")
foreach(f IN LISTS serve_files)
  get_filename_component(base "${f}" NAME)
  if(base MATCHES "^(server\\.(h|cpp)|serve_command\\.cpp)$")
    continue()
  endif()
  file(STRINGS "${f}" includes REGEX "^#[ \t]*include[ \t]*\"serve/server\\.h\"")
  if(includes)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
    list(APPEND errors "${rel}: ${includes} (only server.cpp and serve_command.cpp include serve/server.h)")
  endif()
endforeach()

# Every header of the command is named by its folder, from the one root:
# a bare name would resolve through some other include path, or not at all.
file(GLOB_RECURSE all "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
list(FILTER all EXCLUDE REGEX "/web/")
foreach(f IN LISTS all)
  file(STRINGS "${f}" includes REGEX "^#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
    if(NOT EXISTS "${SOURCE_DIR}/${name}" AND NOT name MATCHES "^(flvpack\\.h|amf/)")
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
      list(APPEND errors "${rel}: ${line} (not a path from tools/flvpack/)")
    endif()
  endforeach()
endforeach()

if(errors)
  string(REPLACE ";" "\n" errors "${errors}")
  message(FATAL_ERROR "the command's floors are broken:\n${errors}")
endif()
message(STATUS "the command's includes run one way: serve -> rtmp -> output -> input")
