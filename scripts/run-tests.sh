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

# configure_build_test PRESET [CMAKE OPTIONS...]: the build in build/PRESET.
configure_build_test() {
  local preset=$1
  shift
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

have base || { echo "run-tests: the base tools are missing" >&2; exit 1; }

stage "Formatting (clang-format)"
scripts/check-format.sh
# A comma-decimal locale for the AMF0 number tests (they skip without it).
have locales || true

release_opts=()
if have players; then
  stage "npm packages for the browser test"
  (cd tests/players/browser && npm ci --no-audit --no-fund --ignore-scripts)
  release_opts+=(-DFLVPACK_PLAYER_TESTS=ON)
else
  release_opts+=(-DFLVPACK_PLAYER_TESTS=OFF)
fi

stage "Release build: unit, command, packaging and player tests"
configure_build_test ci "${release_opts[@]}"

if have windows; then
  stage "32-bit Windows DLL under Wine"
  export WINEPREFIX="$PWD/build/wineprefix" WINEDEBUG=-all
  # The prefix made once, before the tests start Wine side by side (a new
  # prefix made by several at once races: "chdir to .../server-...").
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  configure_build_test windows

  stage "The Windows release zip, and a host built for the MSVC ABI under Wine"
  zip=$(scripts/package-windows.sh build/windows build/package)
  tests/windows/msvc_host_test.sh "$zip" build/ci/src build/windows/msvc-host
fi

if have debian; then
  stage "Debian packages: lintian, their contents, programs built against them, the service's unit"
  scripts/package-debian.sh build/deb build/package > /dev/null
  tests/packaging/debian_test.sh build/package build/deb/test
fi

if have sanitizers; then
  stage "AddressSanitizer + UndefinedBehaviorSanitizer: unit, tool, soak and command tests"
  configure_build_test asan "${release_opts[@]}"

  stage "ThreadSanitizer: threads driving their own managers; serve's end-to-end tests"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build/tsan/tests/flvpack_unit_tests --gtest_filter='Concurrency.*'
  # The network threads, the sources, recorders, pushers and the hook
  # thread under the race detector: a race stops the server at once
  # (halt_on_error), and the test fails.
  ctest --preset tsan -j "$jobs"
fi

if have valgrind; then
  stage "Valgrind memcheck: unit and tool tests"
  for t in flvpack_unit_tests flvpack_command_tests; do
    # nouserintercepts: the tests' own operator new (counting, failing on
    # demand) stays in place; valgrind still watches the malloc behind it.
    valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect \
      --errors-for-leak-kinds=definite,indirect --soname-synonyms=somalloc=nouserintercepts \
      "build/ci/tests/$t" --gtest_brief=1
  done
fi

if have fuzz; then
  stage "libFuzzer: the committed corpus, then a fixed number of runs per target from seed 1"
  scripts/run-fuzz.sh --seeded
fi

if [ ${#skipped[@]} -gt 0 ]; then
  echo "run-tests: SKIPPED (tools missing): ${skipped[*]}" >&2
fi
echo "run-tests: all run tests passed"
