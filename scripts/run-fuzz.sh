#!/usr/bin/env bash
# run-fuzz.sh --seeded | SECONDS
#
# Builds the libFuzzer targets (clang, ASan + UBSan) and replays each
# target's committed corpus (the seeds and every input that once found a
# fault), then explores:
#
#   --seeded   (make test) a fixed number of runs per target from seed 1,
#              starting from the committed corpus in name order: the same
#              tree explores the same inputs and gives the same verdict on a
#              fast machine or a slow one. libFuzzer's comparison tracing
#              (-use_cmp, -use_memmem) is off here: it feeds operands that
#              hold addresses back into the mutations, and addresses differ
#              from run to run; the fuzzer runs with an empty environment
#              and without address randomization, so that its heap is the
#              same wherever the tree is. Each count is about 30 s on a 2026
#              x86-64 core.
#   SECONDS    (make fuzz) that long per target from a random seed with
#              everything on, in a scratch corpus (build/fuzz/corpus) that
#              grows from run to run.
#
# Any finding (a crash, a sanitizer report, a violated property) fails; add
# the input to fuzz/corpus/TARGET with the test of its mend.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: run-fuzz.sh --seeded | SECONDS}
declare -A runs=(
  [amf]=220000 [pack_frame]=300000 [build_header]=230000 [readers]=240000
  [streams]=6000 [http]=5000000 [rtmp]=170000 [websocket]=1500000
  [config]=375000 [published]=1600000
)
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
for target in amf pack_frame build_header readers streams http rtmp websocket config published; do
  fuzzer=build/fuzz/fuzz/fuzz_$target
  artifacts=build/fuzz/findings/$target
  log=build/fuzz/$target.log
  mkdir -p "$artifacts"
  options=(-print_final_stats=1 -artifact_prefix="$artifacts/" -rss_limit_mb=2048)
  # Every committed input on its own first: a fault once found stays found,
  # whatever the exploration does afterwards.
  if ! "$fuzzer" "${options[@]}" fuzz/corpus/$target/* > "$log" 2>&1; then
    failed=1
  elif [ "$mode" = --seeded ]; then
    echo "fuzz_$target: the committed corpus, then ${runs[$target]} runs from seed 1"
    # The seeds as a list in a fixed order, not a directory: libFuzzer
    # takes a directory in the file system's order, which differs between
    # machines, and reloads it on a timer.
    seeds=build/fuzz/$target.seeds
    find "fuzz/corpus/$target" -type f | LC_ALL=C sort | paste -sd, > "$seeds"
    # The same heap for every run, wherever the tree is and whatever the
    # caller's environment: the paths relative, an empty environment, no
    # address randomization. Where the heap puts two buffers shows in the
    # coverage (a comparison of their addresses), and it moves with every
    # byte of the environment or of a path that the fuzzer holds.
    env -i PATH=/usr/bin:/bin setarch "$(uname -m)" -R \
      "$fuzzer" "${options[@]}" -seed=1 -runs="${runs[$target]}" -reload=0 -use_cmp=0 \
      -use_memmem=0 -seed_inputs=@"$seeds" >> "$log" 2>&1 || failed=1
  else
    echo "fuzz_$target: the committed corpus, then ${mode}s from a random seed"
    corpus=build/fuzz/corpus/$target
    mkdir -p "$corpus"
    "$fuzzer" "${options[@]}" -max_total_time="$mode" "$corpus" "fuzz/corpus/$target" \
      >> "$log" 2>&1 || failed=1
  fi
  if [ "${failed:-0}" = 1 ]; then
    tail -40 "$log" >&2
    echo "fuzz_$target FOUND A PROBLEM; the input is in $artifacts" >&2
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$log" | sed 's/^/  /'
done
