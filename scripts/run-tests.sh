#!/usr/bin/env bash
# The whole test suite: what `make test` and CI run.
#
# Every group of tests whose tools are missing is installed first (as root);
# outside CI a group that cannot be installed is skipped with a note, under
# CI=true that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
skipped=()

have() {
  if scripts/ensure-deps.sh "$@"; then return 0; fi
  [ "${CI:-}" = true ] && exit 1
  skipped+=("$*")
  return 1
}

stage() { echo; echo "== $*"; }

# configure_build_test DIR [CMAKE OPTIONS...]
configure_build_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFLVPACK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

have base || { echo "run-tests: the base tools are missing" >&2; exit 1; }
# A comma-decimal locale for the AMF0 number tests (they skip without it).
have locales || true

release_opts=()
if have players; then
  stage "npm packages for the browser test"
  (cd tests/players/browser && npm ci --no-audit --no-fund)
  release_opts+=(-DFLVPACK_PLAYER_TESTS=ON)
else
  release_opts+=(-DFLVPACK_PLAYER_TESTS=OFF)
fi

stage "Release build: unit tests, exports, install, players"
configure_build_test build/release "${release_opts[@]}"

if have windows; then
  stage "32-bit Windows DLL under Wine"
  export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all
  configure_build_test build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
fi

if [ ${#skipped[@]} -gt 0 ]; then
  echo "run-tests: SKIPPED (tools missing): ${skipped[*]}" >&2
fi
echo "run-tests: all run tests passed"
