#!/usr/bin/env bash
# make bench: builds the benchmarks, runs them, writes bench/results.json,
# bench/results/mux.json (the command against FFmpeg on a long file),
# the plot docs/bench.png and the table in docs/performance.md.
#
# run-bench.sh live: the live server against node-media-server and a
# minimal server (bench/live/run_live.py): bench/results/live.json,
# docs/live.png and its table in docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = live ]; then
  scripts/ensure-deps.sh base players bench
  cmake --preset bench-live >/dev/null
  cmake --build --preset bench-live
  (cd tests/players/browser && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  mkdir -p bench/results docs
  exec python3 bench/live/run_live.py build/bench-live/tools/flvpack/flvpack build/bench-live/bench/live \
    "$PWD/tests/players/browser/node_modules" bench/results/live.json docs/live.png docs/performance.md
fi
scripts/ensure-deps.sh base bench
cmake --preset bench >/dev/null
cmake --build --preset bench
mkdir -p docs
build/bench/bench/flvpack_bench --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=bench/results.json --benchmark_out_format=json
python3 bench/report.py bench/results.json docs/bench.png docs/performance.md

# The command against FFmpeg on a long 1080p file: bench/results/mux.json.
scripts/ensure-deps.sh players
cmake --preset release >/dev/null
cmake --build --preset release --target flvpack_cli
mkdir -p bench/results
bench/mux_speed.sh build/release/tools/flvpack/flvpack bench/results/mux.json
