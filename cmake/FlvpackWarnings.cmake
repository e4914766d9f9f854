# flvpack_warnings(target): the project's warning set on a target.
function(flvpack_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${FLVPACK_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                           -Wconversion -Wsign-conversion
                           $<$<BOOL:${FLVPACK_WERROR}>:-Werror>)
  endif()
endfunction()
