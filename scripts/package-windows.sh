#!/usr/bin/env bash
# package-windows.sh BUILD_DIR OUT_DIR: the release zip for 32-bit Windows
# hosts, from the MinGW-w64 build in BUILD_DIR (cmake --preset windows):
# OUT_DIR/flvpack-VERSION-win32.zip with the stripped DLL, an import
# library for Microsoft's linker (made from the .def by LLVM's dlltool),
# MinGW's, the .def, the header, a CMake package, the licence and a README.
set -euo pipefail
build=$1
out=$2
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(tr -d ' \n' < "$src/VERSION")
name=flvpack-$version-win32
stage=$out/$name
rm -rf "$stage" "$out/$name.zip"
mkdir -p "$stage/bin" "$stage/lib/cmake/flvpack" "$stage/include"

i686-w64-mingw32-strip -o "$stage/bin/flvpack.dll" "$build/bin/flvpack.dll"
# The exports, undecorated C names (__cdecl): what the DLL's table holds.
cat > "$stage/lib/flvpack.def" <<DEF
LIBRARY flvpack.dll
EXPORTS
    CreateFlvPacketManager
    DestroyFlvPacketManager
DEF
llvm-dlltool-14 -m i386 -d "$stage/lib/flvpack.def" -D flvpack.dll -l "$stage/lib/flvpack.lib"
cp "$build/src/flvpack.dll.a" "$stage/lib/libflvpack.dll.a"
cp "$src/include/flvpack.h" "$stage/include/"
cp "$src/packaging/windows/flvpackConfig.cmake" "$stage/lib/cmake/flvpack/"
sed -e "s/@VERSION@/$version/g" -e "s/@MAJOR@/${version%%.*}/g" \
  "$src/packaging/windows/flvpackConfigVersion.cmake.in" > "$stage/lib/cmake/flvpack/flvpackConfigVersion.cmake"
cp "$src/LICENSE" "$stage/LICENSE.txt"
sed "s/@VERSION@/$version/g" "$src/packaging/windows/README.txt" > "$stage/README.txt"
# Windows' own line ends for the text a Windows user opens.
sed -i 's/$/\r/' "$stage/README.txt" "$stage/LICENSE.txt"

(cd "$out" && rm -f "$name.zip" && TZ=UTC find "$name" -exec touch -d "@$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)" {} + &&
  find "$name" -type f | LC_ALL=C sort | zip -q -X -D "$name.zip" -@)
echo "$out/$name.zip"
