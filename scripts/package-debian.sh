#!/usr/bin/env bash
# package-debian.sh BUILD_DIR OUT_DIR: the Debian packages, built from this
# tree with Debian's hardening flags and installed to /usr:
#   libflvpack0     the shared library (SONAME libflvpack.so.0)
#   libflvpack-dev  the header, the .so link, the CMake package, flvpack.pc
#   flvpack         the command, with serve as a systemd service
# written as OUT_DIR/*.deb; their dependencies computed by dpkg-shlibdeps.
set -euo pipefail
build=$(realpath -m "$1")
out=$(realpath -m "$2")
src=$(cd "$(dirname "$0")/.." && pwd)
meta=$src/packaging/debian
version=$(tr -d ' \n' < "$src/VERSION")
debversion=$version-1
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$triplet
# The packages' files carry the time of the tree's last commit, so that
# two builds of one commit give the same packages.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$src" log -1 --format=%ct 2>/dev/null || date +%s)}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$triplet" \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DFLVPACK_BUILD_TESTS=OFF -DFLVPACK_WEB_PLAYER=ON \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" > /dev/null
cmake --build "$build"
stage=$build/stage
rm -rf "$stage" "$build/packages"
DESTDIR=$stage cmake --install "$build" --strip > /dev/null

pkgs=$build/packages
lib=$pkgs/libflvpack0
dev=$pkgs/libflvpack-dev
cmd=$pkgs/flvpack
mkdir -p "$lib/$libdir" "$dev/$libdir" "$dev/usr" "$cmd/usr/bin"
mv "$stage/$libdir"/libflvpack.so.* "$lib/$libdir/"
mv "$stage/$libdir/libflvpack.so" "$stage/$libdir/cmake" "$stage/$libdir/pkgconfig" "$dev/$libdir/"
mv "$stage/usr/include" "$dev/usr/"
mv "$stage/usr/bin/flvpack" "$cmd/usr/bin/"
install -D -m 644 "$meta/flvpack.service" "$cmd/lib/systemd/system/flvpack.service"
install -D -m 644 "$meta/serve.conf" "$cmd/etc/flvpack/serve.conf"
for f in README.md docs/serve.md docs/mux.md; do
  install -D -m 644 "$src/$f" "$cmd/usr/share/doc/flvpack/$(basename "$f")"
  gzip -9n "$cmd/usr/share/doc/flvpack/$(basename "$f")"
done
# flvpack(1), from the command's own --help (help2man), with serve's in a
# section of its own: the page says what the binary does, release by release.
man=$build/man
mkdir -p "$man"
{
  echo "[SERVE]"
  echo ".nf"
  LD_LIBRARY_PATH=$lib/$libdir "$cmd/usr/bin/flvpack" serve --help | sed -e 's/\\/\\e/g' -e 's/^\./\\\&./'
  echo ".fi"
  echo "[SEE ALSO]"
  echo "/usr/share/doc/flvpack/serve.md.gz (the operator's guide) and mux.md.gz"
} > "$man/serve.h2m"
LD_LIBRARY_PATH=$lib/$libdir help2man --no-info --section 1 --name "mux H.264 and AAC or MP3 into FLV, and serve live streams" \
  --include "$man/serve.h2m" --output "$man/flvpack.1" "$cmd/usr/bin/flvpack"
install -D -m 644 "$man/flvpack.1" "$cmd/usr/share/man/man1/flvpack.1"
gzip -9n "$cmd/usr/share/man/man1/flvpack.1"
leftover=$(cd "$stage" && find . -type f)
[ -z "$leftover" ] || { echo "package-debian: files in no package: $leftover" >&2; exit 1; }

# Each package's copyright and changelog.
changelog=$build/changelog.Debian
sed -e "s/@DEBVERSION@/$debversion/" -e "s/@DATE@/$(date -R -u -d "@$SOURCE_DATE_EPOCH")/" \
  "$meta/changelog.in" > "$changelog"
copyright=$build/copyright
{
  cat "$meta/copyright"
  tail -n +3 "$src/LICENSE" | sed -e 's/^$/./' -e 's/^/ /'
} > "$copyright"
for p in "$lib" "$dev" "$cmd"; do
  doc=$p/usr/share/doc/$(basename "$p")
  install -D -m 644 "$copyright" "$doc/copyright"
  gzip -9n < "$changelog" > "$doc/changelog.Debian.gz"
  chmod 644 "$doc/changelog.Debian.gz"
done

# The control stanzas, dependencies from the binaries (dpkg-shlibdeps
# reads debian/control and, for our own library, debian/shlibs.local).
work=$build/debian-meta
rm -rf "$work"
mkdir -p "$work/debian"
sed "s/@DEBVERSION@/$debversion/" "$meta/control.in" > "$work/debian/control"
echo "libflvpack 0 libflvpack0 (>= $version)" > "$work/debian/shlibs.local"
depends() {  # FILE...: the Depends line dpkg-shlibdeps computes for them
  (cd "$work" && dpkg-shlibdeps -O -l"$lib/$libdir" "$@" 2>/dev/null) |
    sed -n 's/^shlibs:Depends=//p'
}
control() {  # PACKAGE DIR DEPENDS [EXTRA FIELDS]: DIR/DEBIAN/control
  local name=$1 dir=$2 deps=$3 extra=${4:-}
  mkdir -p "$dir/DEBIAN"
  {
    echo "Package: $name"
    echo "Source: flvpack"
    echo "Version: $debversion"
    echo "Architecture: $arch"
    echo "Maintainer: flvpack maintainers <maintainers@flvpack.example.org>"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$dir" | cut -f1)"
    [ -n "$deps" ] && echo "Depends: $deps"
    [ -n "$extra" ] && echo "$extra"
    echo "Priority: optional"
    echo "Homepage: https://flvpack.example.org/"
    # Its Section and Description, as debian/control has them.
    awk -v pkg="$name" '
      /^$/ { on = 0 }
      /^Package: / { on = ($2 == pkg); next }
      on && /^(Section|Description): / { field = 1 }
      on && /^[A-Z][A-Za-z-]*: / && !/^(Section|Description): / { field = 0 }
      on && field { print }
    ' "$work/debian/control"
  } > "$dir/DEBIAN/control"
}

control libflvpack0 "$lib" "$(depends "$lib/$libdir"/libflvpack.so.0.*)" "Multi-Arch: same"
echo "libflvpack 0 libflvpack0 (>= $version)" > "$lib/DEBIAN/shlibs"
echo "activate-noawait ldconfig" > "$lib/DEBIAN/triggers"
control libflvpack-dev "$dev" "libflvpack0 (= $debversion)" "Multi-Arch: same"
# adduser for the service's user (postinst), procps for its reload (kill),
# init-system-helpers for deb-systemd-helper and deb-systemd-invoke.
control flvpack "$cmd" "$(depends "$cmd/usr/bin/flvpack"), adduser, procps, init-system-helpers (>= 1.54~)"
echo "/etc/flvpack/serve.conf" > "$cmd/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 755 "$meta/flvpack.$script" "$cmd/DEBIAN/$script"
done

mkdir -p "$out"
for p in "$lib" "$dev" "$cmd"; do
  (cd "$p" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum > DEBIAN/md5sums)
  chmod 644 "$p/DEBIAN/md5sums" "$p/DEBIAN/control"
  find "$p" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  deb=$out/$(basename "$p")_${debversion}_$arch.deb
  dpkg-deb --root-owner-group -Zxz --build "$p" "$deb" > /dev/null
  echo "$deb"
done
