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

have base || { echo "run-tests: the base tools are missing" >&2; exit 1; }
# A comma-decimal locale for the AMF0 number tests (they skip without it).
have locales || true

cmake_opts=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DFLVPACK_WERROR=ON)

echo "== Release build, unit tests"
cmake -S . -B build/release "${cmake_opts[@]}" >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

if [ ${#skipped[@]} -gt 0 ]; then
  echo "run-tests: SKIPPED (tools missing): ${skipped[*]}" >&2
fi
echo "run-tests: all run tests passed"
