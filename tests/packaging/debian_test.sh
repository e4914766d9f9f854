#!/usr/bin/env bash
# debian_test.sh PACKAGE_DIR WORKDIR
#
# The Debian packages in PACKAGE_DIR as a user gets them: lintian reports
# no error; each package holds its files and no other's; the library's
# SONAME; a program built against the unpacked libflvpack-dev through
# pkg-config and through find_package(flvpack), run against libflvpack0;
# /usr/bin/flvpack from the unpacked packages, serving from the packaged
# example configuration; its man page; its life under dpkg (install,
# enable, upgrade, remove, purge); and systemd-analyze verify on its unit.
set -uo pipefail
packages=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
consumer=$here/../consumer
# (The command under test is the unpacked one, below.)
source "$here/../players/common.sh" /bin/true "$2"
trap stop_started EXIT
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$triplet

debs=("$packages"/libflvpack0_*.deb "$packages"/libflvpack-dev_*.deb "$packages"/flvpack_*.deb)
for d in "${debs[@]}"; do [ -f "$d" ] || fail "no package $d"; done

# lintian: warnings are said, errors fail.
lintian --tag-display-limit 0 "${debs[@]}" > lintian.txt 2>&1
if grep -q "^E:" lintian.txt; then
  fail "lintian: $(grep '^E:' lintian.txt)"
else
  echo "ok   lintian: no errors ($(grep -c '^W:' lintian.txt) warnings)"
fi

# Contents, package by package.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||' | grep -v -e '/$' -e '^$' | LC_ALL=C sort | tr '\n' ' '; }
expect_contents() {  # DEB FILES...
  local deb=$1 want
  shift
  want=$(printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ')
  if [ "$(contents "$deb")" = "$want" ]; then
    echo "ok   $(basename "$deb"): $want"
  else
    fail "$(basename "$deb") holds: $(contents "$deb") (expected $want)"
  fi
}
version=$(dpkg-deb -f "${debs[0]}" Version)
upstream=${version%-*}
expect_contents "${debs[0]}" "$libdir/libflvpack.so.0" "$libdir/libflvpack.so.$upstream" \
  usr/share/doc/libflvpack0/changelog.Debian.gz usr/share/doc/libflvpack0/copyright
expect_contents "${debs[1]}" usr/include/flvpack.h "$libdir/libflvpack.so" \
  "$libdir/cmake/flvpack/flvpackConfig.cmake" "$libdir/cmake/flvpack/flvpackConfigVersion.cmake" \
  "$libdir/cmake/flvpack/flvpackTargets-release.cmake" "$libdir/cmake/flvpack/flvpackTargets.cmake" \
  "$libdir/pkgconfig/flvpack.pc" usr/share/doc/libflvpack-dev/changelog.Debian.gz \
  usr/share/doc/libflvpack-dev/copyright
expect_contents "${debs[2]}" usr/bin/flvpack etc/flvpack/serve.conf \
  lib/systemd/system/flvpack.service usr/share/doc/flvpack/changelog.Debian.gz \
  usr/share/doc/flvpack/copyright usr/share/doc/flvpack/serve.md.gz \
  usr/share/doc/flvpack/README.md.gz usr/share/doc/flvpack/mux.md.gz \
  usr/share/man/man1/flvpack.1.gz
scripts=$(dpkg-deb --ctrl-tarfile "${debs[2]}" | tar -t | sed -n 's|^\./\(p[a-z]*\)$|\1|p' | sort | tr '\n' ' ')
[ "$scripts" = "postinst postrm prerm " ] && echo "ok   flvpack's maintainer scripts: $scripts" ||
  fail "flvpack's maintainer scripts: '$scripts'"
[ "$(dpkg-deb --ctrl-tarfile "${debs[2]}" | tar -xO ./conffiles)" = /etc/flvpack/serve.conf ] ||
  fail "flvpack: serve.conf is not a conffile"
deps=$(dpkg-deb -f "${debs[2]}" Depends)
[[ $deps == *"libflvpack0 (>= $upstream)"* && $deps == *libavformat* && $deps == *libssl* ]] &&
  echo "ok   flvpack depends on: $deps" || fail "flvpack's dependencies: $deps"

root=$PWD/root
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
soname=$(readelf -d "$root/$libdir/libflvpack.so.$upstream" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libflvpack.so.0 ] && echo "ok   SONAME $soname" || fail "SONAME '$soname'"
readelf -d "$root/usr/bin/flvpack" | grep -q "R.*PATH" && fail "/usr/bin/flvpack carries a run path"

# A program of its own against the unpacked -dev package, both ways.
export LD_LIBRARY_PATH=$root/$libdir
PKG_CONFIG_PATH=$root/$libdir/pkgconfig
if flags=$(PKG_CONFIG_PATH=$PKG_CONFIG_PATH pkg-config --cflags --libs flvpack) &&
  g++ -std=c++17 "$consumer/consumer.cpp" $flags -o pc-consumer && ./pc-consumer | grep -q "consumer ok"; then
  echo "ok   pkg-config: a program built against libflvpack-dev ran ($flags)"
else
  fail "pkg-config consumer ($flags)"
fi
if cmake -S "$consumer" -B cmake-consumer -DCMAKE_PREFIX_PATH="$root/usr" > cmake.log 2>&1 &&
  cmake --build cmake-consumer >> cmake.log 2>&1 && cmake-consumer/consumer | grep -q "consumer ok"; then
  echo "ok   find_package(flvpack): a program built against libflvpack-dev ran"
else
  fail "find_package consumer: $(tail -5 cmake.log)"
fi

# The command from the packages, with the packaged example configuration
# (its listeners moved to free ports on loopback).
"$root/usr/bin/flvpack" --version > version.txt 2>&1 && grep -q "flvpack $upstream" version.txt &&
  echo "ok   /usr/bin/flvpack runs: $(cat version.txt)" || fail "/usr/bin/flvpack: $(cat version.txt)"
http=$(free_port)
rtmp=$(free_port)
"$root/usr/bin/flvpack" serve --config "$root/etc/flvpack/serve.conf" --listen "127.0.0.1:$http" \
  --rtmp "127.0.0.1:$rtmp" 2> serve.log &
server=$!
started+=("$server")
for _ in $(seq 100); do grep -q "taking RTMP publishers" serve.log && break; sleep 0.1; done
code=$(curl -s -m 3 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http/list")
kill -INT "$server"
wait "$server"
rc=$?
[ "$code" = 200 ] && [ "$rc" = 0 ] && echo "ok   serve --config /etc/flvpack/serve.conf as packaged: /list 200, exit 0" ||
  fail "serve with the packaged config: /list $code, exit $rc: $(cat serve.log)"

# flvpack(1): every option of both commands' --help is on the page.
man -l "$root/usr/share/man/man1/flvpack.1.gz" > man.txt 2> man.err
missing=$( { "$root/usr/bin/flvpack" --help; "$root/usr/bin/flvpack" serve --help; } 2>&1 |
  grep -o '^  -[-a-z0-9]*' | sort -u | while read -r o; do grep -q -- "$o" man.txt || echo "$o"; done)
if [ -s man.txt ] && [ -z "$missing" ] && grep -q "^SERVE" man.txt; then
  echo "ok   flvpack(1): $(wc -l < man.txt) lines, every option of --help and serve --help on it"
else
  fail "flvpack(1): missing '$missing' $(head -3 man.err)"
fi

# Install, enable, upgrade, remove and purge as dpkg does them, in an
# overlay of this machine's root of the test's own (a mount namespace; the
# machine is not touched): the user made, the unit enabled by the operator,
# masked after remove, and nothing of it left after purge.
cp "${debs[0]}" "${debs[2]}" .
unshare -m bash -s "$PWD" > lifecycle.txt 2>&1 <<'SH'
set -e
d=$1/overlay
mkdir -p "$d/upper" "$d/work" "$d/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$d/upper,workdir=$d/work" "$d/root"
mount --rbind /proc "$d/root/proc"
mount --rbind /dev "$d/root/dev"
mount -t tmpfs tmpfs "$d/root/run"
mount -t tmpfs tmpfs "$d/root/tmp"
cp "$1"/libflvpack0_*.deb "$1"/flvpack_*.deb "$d/root/tmp/"
chroot "$d/root" sh -c '
  wants=/etc/systemd/system/multi-user.target.wants/flvpack.service
  dpkg -i /tmp/libflvpack0_*.deb /tmp/flvpack_*.deb > /dev/null
  getent passwd flvpack > /dev/null && echo user
  [ -e "$wants" ] && echo enabled-by-install
  systemctl enable flvpack > /dev/null 2>&1
  [ -L "$wants" ] && echo enabled
  dpkg -i /tmp/flvpack_*.deb > /dev/null
  [ -L "$wants" ] && echo enabled-after-upgrade
  dpkg -r flvpack > /dev/null
  [ "$(readlink /etc/systemd/system/flvpack.service)" = /dev/null ] && echo masked-after-remove
  dpkg --purge flvpack > /dev/null
  [ -e "$wants" ] || [ -L "$wants" ] && echo link-left-after-purge
  [ -L /etc/systemd/system/flvpack.service ] && echo mask-left-after-purge
  echo done'
SH
result=$(tr '\n' ' ' < lifecycle.txt)
if [ "$result" = "user enabled enabled-after-upgrade masked-after-remove done " ]; then
  echo "ok   dpkg -i, systemctl enable, upgrade, dpkg -r, --purge: $result"
else
  fail "the package's life: $result"
fi

# The unit, with its command where the packages were unpacked.
sed "s|/usr/bin/flvpack|$root/usr/bin/flvpack|" "$root/lib/systemd/system/flvpack.service" > flvpack.service
if systemd-analyze verify ./flvpack.service > verify.txt 2>&1; then
  echo "ok   systemd-analyze verify flvpack.service"
else
  fail "systemd-analyze verify: $(cat verify.txt)"
fi

finish "Debian package tests"
