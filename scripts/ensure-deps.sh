#!/usr/bin/env bash
# ensure-deps.sh GROUP...
#
# Makes sure the Debian packages (and the i386 architecture) that a test
# group needs are present. As root with apt, missing packages are installed.
# Otherwise the group is reported as unavailable: exit status 1 outside CI
# (the caller skips those tests and says so), and a hard failure under CI=true,
# where no test may be skipped.
#
# Groups: command base locales windows debian players sanitizers fuzz valgrind bench
set -euo pipefail

packages_for() {
  case "$1" in
    command) echo "cmake ninja-build g++ make pkg-config libavformat-dev libasio-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libsrt-gnutls-dev nodejs npm" ;;
    base) echo "cmake ninja-build g++ make libgtest-dev libgmock-dev pkg-config clang-format git libavformat-dev libasio-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libsrt-gnutls-dev" ;;
    locales) echo "locales-all" ;;
    windows) echo "g++-mingw-w64-i686 wine wine32:i386 googletest clang-14 lld-14 llvm-14 zip unzip" ;;
    debian) echo "cmake ninja-build g++ pkg-config libavformat-dev libasio-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libsrt-gnutls-dev nodejs npm dpkg-dev lintian help2man man-db init-system-helpers systemd procps curl" ;;
    players) echo "ffmpeg chromium nodejs npm python3 time procps python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-tools nginx libnginx-mod-rtmp prometheus curl obs-studio xvfb xauth iproute2 python3-websockets libnss3-tools libnginx-mod-stream rtmpdump srt-tools vlc-bin vlc-plugin-base vlc-plugin-access-extra nftables vde-switch vde-wirefilter e2fsprogs util-linux" ;;
    sanitizers) echo "libasan8 libubsan1 libtsan2" ;;
    fuzz) echo "clang-14 libclang-rt-14-dev" ;;
    valgrind) echo "valgrind" ;;
    bench) echo "libbenchmark-dev libavformat-dev gnuplot-nox python3" ;;
    *) echo "unknown dependency group: $1" >&2; exit 2 ;;
  esac
}

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

can_install() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; }

updated=0
status=0
for group in "$@"; do
  missing=()
  for pkg in $(packages_for "$group"); do
    # node/npm may come from outside Debian's packages.
    case "$pkg" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    installed "$pkg" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && continue

  if can_install; then
    if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386
      updated=0
    fi
    if [ $updated = 0 ]; then
      echo "ensure-deps: apt-get update" >&2
      apt-get update -qq >&2
      updated=1
    fi
    echo "ensure-deps: installing ${missing[*]} for '$group'" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >&2
  elif [ "${CI:-}" = true ]; then
    echo "ensure-deps: '$group' needs ${missing[*]}, which cannot be installed here (not root or no apt)" >&2
    exit 1
  else
    echo "ensure-deps: '$group' needs packages that are not installed; as root, run:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    status=1
  fi
done
exit $status
