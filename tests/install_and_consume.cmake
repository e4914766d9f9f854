# Installs the build into a scratch prefix, then builds and runs a small
# consumer against it twice: through find_package(flvpack) and through
# pkg-config.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(f include/flvpack.h ${LIBDIR}/pkgconfig/flvpack.pc ${LIBDIR}/cmake/flvpack/flvpackConfig.cmake)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/cmake-consumer"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-consumer")
run("${WORK_DIR}/cmake-consumer/consumer")
if(NOT last_output MATCHES "flvpack consumer ok")
  message(FATAL_ERROR "find_package consumer printed: ${last_output}")
endif()

# pkg-config; the .pc file finds its prefix from its own location.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run(${PKG_CONFIG} --cflags --libs flvpack)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 "${CONSUMER_DIR}/consumer.cpp" ${flags} -o "${WORK_DIR}/pc-consumer")
set(ENV{LD_LIBRARY_PATH} "${prefix}/${LIBDIR}")
run("${WORK_DIR}/pc-consumer")
if(NOT last_output MATCHES "flvpack consumer ok")
  message(FATAL_ERROR "pkg-config consumer printed: ${last_output}")
endif()

# The installed command runs from its prefix, with nothing on the library
# path: it finds the library beside it.
unset(ENV{LD_LIBRARY_PATH})
run("${prefix}/bin/flvpack" --version)
message(STATUS "installed command: ${last_output}")
message(STATUS "find_package and pkg-config consumers ran")
