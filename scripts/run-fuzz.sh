#!/usr/bin/env bash
# run-fuzz.sh SECONDS: builds the libFuzzer targets (clang, ASan + UBSan)
# and runs each for SECONDS from the committed seeds, in a scratch corpus.
# Any finding (a crash, a sanitizer report, a violated property) fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in amf pack_frame build_header readers streams http rtmp; do
  corpus=build/fuzz/corpus/$target
  artifacts=build/fuzz/findings/$target
  mkdir -p "$corpus" "$artifacts"
  echo "fuzz_$target: ${seconds}s"
  if ! build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" -rss_limit_mb=2048 "$corpus" "fuzz/corpus/$target" \
      > "build/fuzz/$target.log" 2>&1; then
    tail -40 "build/fuzz/$target.log" >&2
    echo "fuzz_$target FOUND A PROBLEM; the input is in $artifacts" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "build/fuzz/$target.log" | sed 's/^/  /'
done
