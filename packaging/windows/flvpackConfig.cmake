# flvpack for 32-bit Windows hosts, from the release zip: the DLL, its
# header, and the import library of the host's toolchain: flvpack.lib for
# Microsoft's (and clang-cl, lld-link), libflvpack.dll.a for MinGW's.
#
#   find_package(flvpack REQUIRED)   # CMAKE_PREFIX_PATH: where the zip was unpacked
#   target_link_libraries(host PRIVATE flvpack::flvpack)
#   # and flvpack.dll beside the host's .exe
get_filename_component(_flvpack_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET flvpack::flvpack)
  if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
    set(_flvpack_implib "${_flvpack_prefix}/lib/flvpack.lib")
  else()
    set(_flvpack_implib "${_flvpack_prefix}/lib/libflvpack.dll.a")
  endif()
  add_library(flvpack::flvpack SHARED IMPORTED)
  set_target_properties(flvpack::flvpack PROPERTIES
    IMPORTED_LOCATION "${_flvpack_prefix}/bin/flvpack.dll"
    IMPORTED_IMPLIB "${_flvpack_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_flvpack_prefix}/include")
  unset(_flvpack_implib)
endif()
unset(_flvpack_prefix)
