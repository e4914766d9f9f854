# The library reaches no operating-system service: no files, sockets,
# threads, clocks, console, environment or processes. Fails when a symbol
# that the binary needs from outside names one.
#
#   -DMODE=shared   LIBRARY is a shared library: its undefined dynamic symbols
#   -DMODE=objects  LIBRARY is a static archive of the library's own objects:
#                   the calls its code makes, before any runtime is linked in
#   -DMODE=dll      LIBRARY is flvpack.dll: its import table. The C, C++ and
#                   thread runtimes are linked into it, so thread, time and
#                   console imports of theirs are expected there (the
#                   objects check covers the library's own code), and so is
#                   setlocale: MinGW's runtime asks setlocale(LC_CTYPE, NULL)
#                   for the code page. Files, sockets, the environment and
#                   processes are not.
cmake_minimum_required(VERSION 3.25)
set(files "fopen|fopen64|freopen|fclose|fread|fwrite|fgets|fputs|fputc|fflush|fseek|ftell|open|open64|openat|creat|close|read|write|pread|pwrite|readv|writev|lseek|lseek64|stat|stat64|fstat|fstat64|lstat|unlink|rename|mkdir|rmdir|opendir|readdir|mmap|mmap64|munmap|ioctl|fcntl|dup|dup2|pipe|mkstemp|tmpfile|remove")
set(sockets "socket|connect|bind|listen|accept|accept4|send|sendto|sendmsg|recv|recvfrom|recvmsg|shutdown|getaddrinfo|gethostbyname|select|poll|epoll_create|epoll_create1|epoll_wait|epoll_ctl")
set(threads "pthread_[a-z_]+|thrd_[a-z_]+|clone|_beginthread|_beginthreadex|CreateThread|sem_[a-z_]+")
set(clocks "time|clock|clock_gettime|gettimeofday|nanosleep|sleep|usleep|localtime|localtime_r|gmtime|gmtime_r|strftime|Sleep|GetTickCount|GetTickCount64|GetSystemTimeAsFileTime|QueryPerformanceCounter")
set(console "printf|vprintf|fprintf|vfprintf|puts|putchar|perror|syslog|openlog|_ZSt4cout|_ZSt4cerr|_ZSt4clog|OutputDebugStringA|OutputDebugStringW|GetStdHandle|WriteConsoleA|WriteConsoleW")
set(environment "getenv|secure_getenv|setenv|unsetenv|putenv|setlocale|system|popen|fork|vfork|execl|execlp|execle|execv|execvp|execve|posix_spawn|dlopen|dlsym|signal|sigaction|raise|kill|GetEnvironmentVariableA|GetEnvironmentVariableW|CreateFileA|CreateFileW|ReadFile|WriteFile|CreateProcessA|CreateProcessW")

if(MODE STREQUAL "shared")
  execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  set(deny "${files}|${sockets}|${threads}|${clocks}|${console}|${environment}")
elseif(MODE STREQUAL "objects")
  execute_process(COMMAND ${NM} --undefined-only ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  set(deny "${files}|${sockets}|${threads}|${clocks}|${console}|${environment}")
elseif(MODE STREQUAL "dll")
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  string(REPLACE "setlocale|" "" environment "${environment}")
  set(deny "${sockets}|${environment}|fopen|freopen|fread|open|_open|_read|_write|_wopen|_lseek|_stat|_fstat|_unlink|CreateFileMappingA")
else()
  message(FATAL_ERROR "MODE must be shared, objects or dll")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the symbols of ${LIBRARY}")
endif()

# Names, one per line: nm prints "U name" (shared and objects), objdump's
# import table "hint name" under "DLL Name:".
string(REPLACE "\n" ";" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  if(MODE STREQUAL "dll")
    if(line MATCHES "^\t[0-9a-f]+\t +[0-9]+  ([A-Za-z_][A-Za-z0-9_@]*)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  elseif(line MATCHES "^ +[Uw] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(LENGTH names count)
# memcpy is in every build of the library: finding it shows the parse worked.
if(count EQUAL 0 OR NOT names MATCHES "(^|;)(__imp_)?_?memcpy(@|;|$)")
  message(FATAL_ERROR "no symbols read from ${LIBRARY} (or no memcpy among them):\n${out}")
endif()

set(found "")
foreach(name IN LISTS names)
  # Version suffixes (@GLIBC_2.2.5), import and COFF underscores.
  string(REGEX REPLACE "@.*$" "" bare "${name}")
  string(REGEX REPLACE "^__imp_" "" bare "${bare}")
  string(REGEX REPLACE "^_(_Z|[a-z])" "\\1" bare "${bare}")
  if(bare MATCHES "^(${deny})$" OR bare MATCHES "^_ZNSt6thread")
    list(APPEND found "${name}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${LIBRARY} calls the operating system: ${found}")
endif()
message(STATUS "${LIBRARY}: ${count} outside symbols, no operating-system call")
