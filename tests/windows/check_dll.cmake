# Checks the PE headers of flvpack.dll: PE32 for i386, an export table of
# exactly the two undecorated factory names, imports only from KERNEL32.dll
# and msvcrt.dll.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${DLL}")
endif()

if(NOT out MATCHES "file format pei-i386")
  message(FATAL_ERROR "not a pei-i386 image:\n${out}")
endif()
if(NOT out MATCHES "\nMagic[ \t]+010b")
  message(FATAL_ERROR "optional header magic is not 010b (PE32)")
endif()

# Square brackets would upset CMake's list splitting: make them angles.
string(REPLACE "[" "<" out "${out}")
string(REPLACE "]" ">" out "${out}")

# Export table: the lines "<   N> Name" after "<Ordinal/Name Pointer> Table".
string(REGEX MATCH "<Ordinal/Name Pointer> Table[^\n]*\n(([ \t]+<[^\n]*\n)*)" _ "${out}")
set(table "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "> [^\n]+" entries "${table}")
set(names "")
foreach(e IN LISTS entries)
  string(REGEX REPLACE "^> " "" e "${e}")
  string(STRIP "${e}" e)
  list(APPEND names "${e}")
endforeach()
list(SORT names)
if(NOT names STREQUAL "CreateFlvPacketManager;DestroyFlvPacketManager")
  message(FATAL_ERROR "export names are '${names}'")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${out}")
set(dlls "")
foreach(i IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" i "${i}")
  string(STRIP "${i}" i)
  list(APPEND dlls "${i}")
endforeach()
list(SORT dlls)
list(REMOVE_DUPLICATES dlls)
if(NOT dlls STREQUAL "KERNEL32.dll;msvcrt.dll")
  message(FATAL_ERROR "imports are '${dlls}', expected KERNEL32.dll and msvcrt.dll only")
endif()
message(STATUS "exports: ${names}; imports: ${dlls}")
