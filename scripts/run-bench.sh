#!/usr/bin/env bash
# make bench: builds the benchmarks, runs them, writes bench/results.json,
# bench/results/mux.json (the command against FFmpeg on a long file),
# the plot docs/bench.png and the table in README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh base bench
cmake --preset bench >/dev/null
cmake --build --preset bench
mkdir -p docs
build/bench/bench/flvpack_bench --benchmark_repetitions=5 --benchmark_min_time=0.2 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out=bench/results.json --benchmark_out_format=json
python3 bench/report.py bench/results.json docs/bench.png README.md

# The command against FFmpeg on a long 1080p file: bench/results/mux.json.
scripts/ensure-deps.sh players
cmake --preset release >/dev/null
cmake --build --preset release --target flvpack_cli
mkdir -p bench/results
bench/mux_speed.sh build/release/tools/flvpack/flvpack bench/results/mux.json
