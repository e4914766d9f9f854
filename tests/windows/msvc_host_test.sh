#!/usr/bin/env bash
# msvc_host_test.sh ZIP LINUX_LIBDIR WORKDIR
#
# The Windows release zip as a host built with Microsoft's toolchain uses
# it: its contents (the DLL stripped), then msvc_host.cpp compiled for the
# MSVC ABI (clang --target=i686-pc-windows-msvc) and linked by lld-link
# against the zip's flvpack.lib, run under Wine with the zip's DLL beside
# it. What it prints must be what the same source prints built for Linux
# against libflvpack.so in LINUX_LIBDIR.
set -euo pipefail
zip=$(realpath "$1")
linux_lib=$(realpath "$2")
work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

unzip -q "$zip"
root=$(basename "$zip" .zip)
want="LICENSE.txt README.txt bin/flvpack.dll include/flvpack.h lib/cmake/flvpack/flvpackConfig.cmake lib/cmake/flvpack/flvpackConfigVersion.cmake lib/flvpack.def lib/flvpack.lib lib/libflvpack.dll.a"
got=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
[ "$got" = "$want " ] && echo "ok   the zip holds: $got" || fail "the zip holds: $got"
if i686-w64-mingw32-objdump -h "$root/bin/flvpack.dll" | grep -q "\.debug"; then
  fail "the DLL keeps debug sections"
else
  echo "ok   the DLL is stripped: $(stat -c %s "$root/bin/flvpack.dll") bytes"
fi

# The host: no C runtime, KERNEL32 through an import library made the same way.
printf 'LIBRARY KERNEL32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n    ExitProcess@4\n' > kernel32.def
llvm-dlltool-14 -m i386 -k -d kernel32.def -l kernel32.lib
clang-14 --target=i686-pc-windows-msvc -ffreestanding -fno-exceptions -fno-rtti -fno-builtin -O2 \
  -Wall -Wextra -Werror -I "$root/include" -c "$here/msvc_host.cpp" -o host.obj
lld-link-14 /nologo /entry:HostEntry /subsystem:console /nodefaultlib /out:host.exe host.obj \
  "$root/lib/flvpack.lib" kernel32.lib
cp "$root/bin/flvpack.dll" .
if timeout 120 wine host.exe 2> wine.err | tr -d '\r' > windows.txt && [ -s windows.txt ]; then
  echo "ok   the MSVC-ABI host ran under Wine against flvpack.lib: $(wc -l < windows.txt) lines"
else
  fail "the MSVC-ABI host under Wine: $(head -5 wine.err)"
fi

g++ -std=c++17 -O2 -Wall -Wextra -Werror -I "$root/include" "$here/msvc_host.cpp" \
  -L"$linux_lib" -lflvpack -Wl,-rpath,"$linux_lib" -o linux-host
./linux-host > linux.txt
if cmp -s windows.txt linux.txt; then
  echo "ok   its header and tags are the Linux build's, byte for byte"
else
  fail "the Windows host's bytes differ from Linux's: $(diff windows.txt linux.txt | head -4)"
fi

# A MinGW host through the zip's CMake package: find_package(flvpack)
# picks libflvpack.dll.a, and the program runs with the zip's DLL.
if cmake -S "$here/../consumer" -B mingw-consumer -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/i686-w64-mingw32.cmake" \
  -Dflvpack_DIR="$PWD/$root/lib/cmake/flvpack" -DCMAKE_EXE_LINKER_FLAGS=-static > mingw.log 2>&1 &&
  cmake --build mingw-consumer >> mingw.log 2>&1 && cp flvpack.dll mingw-consumer/ &&
  (cd mingw-consumer && timeout 120 wine consumer.exe 2>> ../mingw.log) | tr -d '\r' | grep -q "consumer ok"; then
  echo "ok   a MinGW host built through the zip's find_package(flvpack) ran under Wine"
else
  fail "the zip's CMake package for MinGW: $(tail -5 mingw.log)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all MSVC host tests passed"
