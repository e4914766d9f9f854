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

foreach(floor input output rtmp)
  file(GLOB files "${SOURCE_DIR}/${floor}/*.h" "${SOURCE_DIR}/${floor}/*.cpp")
  check(${floor} "${files}")
endforeach()
file(GLOB_RECURSE serve_files "${SOURCE_DIR}/serve/*.h" "${SOURCE_DIR}/serve/*.cpp")
check(serve "${serve_files}")
file(GLOB commands "${SOURCE_DIR}/mux.cpp" "${SOURCE_DIR}/mux.h")
check(mux "${commands}")

# forbid(FILES INCLUDED WHY): none of FILES includes a name that matches
# the regular expression INCLUDED.
function(forbid files included why)
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^#[ \t]*include[ \t]*[\"<](${included})")
    if(includes)
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
      list(APPEND errors "${rel}: ${includes} (${why})")
    endif()
  endforeach()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

# serve/ is in wings, one folder per job, each allowed the wings below it
# (a header at the top of serve/ is "top"; serve/serve_options.h, the
# settings as plain values, is "options"):
#   base/        the log, the deadlines, the counters, settings files
#   net/         sockets, TLS, the listener, HTTP heads, WebSocket frames
#   framing/     a viewer's bytes for each protocol: pure, no Asio
#   stream/      a live stream, its fan-outs and viewers, its rules
#   backend/     the web backend's hooks and the control API
#   admission/   who may publish or play what: the directory, keys,
#                tokens, the backend's decisions
#   record/, push/: a stream's recordings and its restreams
#   pages/       the page, /streams and /metrics
#   connection/  the HTTP and RTMP connections, which ask admission/ and
#                never the hook client
#   services/    what runs beside each stream: its recording, its pushes
#   hls/         every stream's HLS: fMP4 parts and segments, playlists
#   srt/         SRT callers: their stream ids, the listener, each caller
#                publishing or playing (MPEG-TS through libavformat)
#   top          the server and the command
set(allowed_base base)
set(allowed_net base net)
set(allowed_framing base framing net)
set(allowed_stream base net framing stream)
set(allowed_backend base net backend)
set(allowed_admission base net stream backend admission options)
set(allowed_record base stream record)
set(allowed_push base stream push)
set(allowed_pages base stream pages)
set(allowed_connection base net framing stream admission backend pages hls connection options)
set(allowed_options base net stream admission hls options)
set(allowed_hls base stream hls)
set(allowed_srt base net stream admission hls srt)
set(allowed_services base stream backend admission record push services options)
set(serve_wings base net framing stream backend admission record push pages connection services hls
    srt)
foreach(f IN LISTS serve_files)
  file(RELATIVE_PATH rel "${SOURCE_DIR}/serve" "${f}")
  if(rel MATCHES "^([a-z_]+)/[^/]+$")
    set(wing "${CMAKE_MATCH_1}")
  elseif(rel STREQUAL "serve_options.h")
    set(wing options)
  else()
    continue()  # the top sees every wing
  endif()
  if(NOT wing IN_LIST serve_wings AND NOT wing STREQUAL "options")
    list(APPEND errors "serve/${rel}: in a folder that is no wing of serve/")
    continue()
  endif()
  file(STRINGS "${f}" includes REGEX "^#[ \t]*include[ \t]*\"serve/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#[ \t]*include[ \t]*\"serve/([^\"]+)\".*$" "\\1" name "${line}")
    if(name MATCHES "^([a-z_]+)/")
      set(used "${CMAKE_MATCH_1}")
    elseif(name STREQUAL "serve_options.h")
      set(used options)
    else()
      set(used top)
    endif()
    if(NOT used IN_LIST allowed_${wing})
      list(APPEND errors "serve/${rel}: ${line} (serve/${wing}/ must not include ${used} of serve/)")
    endif()
  endforeach()
endforeach()

# The connections ask admission/ whether a client may publish or play:
# the hook client and its events are admission's to use.
file(GLOB connection_files "${SOURCE_DIR}/serve/connection/*")
forbid("${connection_files}" "serve/backend/hook_"
       "a connection asks serve/admission/, never the hook client")

# Inside serve/, the server is the top: the connections reach the streams
# through the directory (serve/admission/stream_directory.h), never the
# server, so only the server itself and the command that runs it include
# its header.
set(below_server ${serve_files})
list(FILTER below_server EXCLUDE REGEX "/serve/(server\\.(h|cpp)|serve_command\\.cpp)$")
forbid("${below_server}" "serve/server\\.h\""
       "only server.cpp and serve_command.cpp include serve/server.h")

# Inside serve/, includes run one way: counted by unit (a .h with its
# .cpp, named by its path under serve/), no unit reaches itself through
# the units it includes. The units that include nothing of serve/ still in
# the set are taken away until none is left; what stays is a cycle, or
# leads into one.
set(units "")
foreach(f IN LISTS serve_files)
  file(RELATIVE_PATH rel "${SOURCE_DIR}/serve" "${f}")
  string(REGEX REPLACE "\\.(h|cpp)$" "" unit "${rel}")
  string(REPLACE "/" "." key "${unit}")
  list(APPEND units "${key}")
  file(STRINGS "${f}" includes REGEX "^#[ \t]*include[ \t]*\"serve/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#[ \t]*include[ \t]*\"serve/([^\"]+)\\.h\".*$" "\\1" used "${line}")
    string(REPLACE "/" "." used "${used}")
    if(NOT used STREQUAL key)
      list(APPEND uses_${key} "${used}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES units)
set(left ${units})
while(left)
  set(peeled "")
  foreach(unit IN LISTS left)
    set(blocked FALSE)
    foreach(used IN LISTS uses_${unit})
      if(used IN_LIST left)
        set(blocked TRUE)
        break()
      endif()
    endforeach()
    if(NOT blocked)
      list(APPEND peeled "${unit}")
    endif()
  endforeach()
  if(NOT peeled)
    break()
  endif()
  list(REMOVE_ITEM left ${peeled})
endwhile()
if(left)
  string(REPLACE ";" ", " cycle "${left}")
  list(APPEND errors "serve/: these units include each other, in a cycle or into one: ${cycle}")
endif()

# The rules of serve/ that are pure classes, tested by tables: no Asio, no
# TLS, no sockets; the time is passed in. Every unit of framing/ is one.
set(pure "")
foreach(unit stream/timeline stream/gop_cache stream/stream_meter admission/key_failures
             stream/bounded_queue stream/tag_queue backend/hook_event record/record_plan
             stream/viewer_placement backend/notification_queue services/service_plan
             hls/box_writer hls/fmp4_writer hls/flv_media hls/hls_settings hls/hls_segmenter
             hls/hls_playlist hls/hls_request hls/hls_answer srt/srt_stream_id)
  list(APPEND pure "${SOURCE_DIR}/serve/${unit}.h" "${SOURCE_DIR}/serve/${unit}.cpp")
endforeach()
file(GLOB framing_files "${SOURCE_DIR}/serve/framing/*")
list(APPEND pure ${framing_files})
set(existing "")
foreach(f IN LISTS pure)
  if(EXISTS "${f}")
    list(APPEND existing "${f}")
  endif()
endforeach()
forbid("${existing}"
       "asio|openssl/|sys/socket|serve/(net/(link|tls_|listener|read_pacer|handler)|stream/(fanout|viewer\\.|live_stream)|server)"
       "a pure class of serve/ includes no Asio, TLS or network")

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
