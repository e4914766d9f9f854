#!/usr/bin/env bash
# run-fuzz.sh SECONDS [--seed N]: builds the libFuzzer targets (clang,
# ASan + UBSan), replays each target's committed corpus (the seeds and every
# input that once found a fault) and then fuzzes it for SECONDS.
#
# With --seed (what `make test` runs) the exploration starts from a fresh
# scratch corpus with that seed, so that a run decides the same way on the
# same tree; without it (`make fuzz`) libFuzzer picks a seed and the scratch
# corpus in build/fuzz/corpus grows from run to run.
# Any finding (a crash, a sanitizer report, a violated property) fails; add
# the input to fuzz/corpus/TARGET with the test of its mend.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
seed=
if [ "${2:-}" = --seed ]; then seed=${3:?run-fuzz.sh: --seed needs a number}; fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in amf pack_frame build_header readers streams http rtmp websocket; do
  fuzzer=build/fuzz/fuzz/fuzz_$target
  corpus=build/fuzz/corpus/$target
  artifacts=build/fuzz/findings/$target
  log=build/fuzz/$target.log
  [ -n "$seed" ] && rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts"
  options=(-print_final_stats=1 -artifact_prefix="$artifacts/" -rss_limit_mb=2048)
  [ -n "$seed" ] && options+=(-seed="$seed")
  echo "fuzz_$target: the committed corpus, then ${seconds}s${seed:+ from seed $seed}"
  # Every committed input on its own first: a fault once found stays found,
  # whatever the exploration does afterwards.
  if ! "$fuzzer" "${options[@]}" fuzz/corpus/$target/* > "$log" 2>&1 ||
     ! "$fuzzer" "${options[@]}" -max_total_time="$seconds" "$corpus" "fuzz/corpus/$target" \
      >> "$log" 2>&1; then
    tail -40 "$log" >&2
    echo "fuzz_$target FOUND A PROBLEM; the input is in $artifacts" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log" | sed 's/^/  /'
done
