# FLVPACK_SANITIZE: "" (none), "address" (ASan + UBSan, no recovery) or
# "thread" (TSan). flvpack_sanitize(target) applies it to a target.
set(FLVPACK_SANITIZE "" CACHE STRING "Sanitizers: address (with undefined) or thread")
set_property(CACHE FLVPACK_SANITIZE PROPERTY STRINGS "" address thread)

if(FLVPACK_SANITIZE STREQUAL "address")
  set(FLVPACK_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                             -fno-omit-frame-pointer)
elseif(FLVPACK_SANITIZE STREQUAL "thread")
  set(FLVPACK_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns of every atomic_thread_fence under TSan, which does not model
  # fences; Asio's handler memory uses them (std_fenced_block), always with
  # a mutex or an atomic beside it that TSan does see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND FLVPACK_SANITIZE_FLAGS -Wno-tsan)
  endif()
elseif(NOT FLVPACK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FLVPACK_SANITIZE must be empty, address or thread")
endif()

function(flvpack_sanitize target)
  if(FLVPACK_SANITIZE_FLAGS)
    target_compile_options(${target} PRIVATE ${FLVPACK_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${FLVPACK_SANITIZE_FLAGS})
  endif()
endfunction()
