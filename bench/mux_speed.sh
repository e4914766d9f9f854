#!/usr/bin/env bash
# mux_speed.sh FLVPACK OUT.json: `flvpack mux` against `ffmpeg -c copy -f flv`
# on the same long 1080p input (H.264 with B-frames at 16 Mbit/s + AAC),
# side by side in one run: wall time (median of 7) and peak resident
# memory, for the MP4 and for the same streams as raw H.264 + ADTS; and the
# peak memory of a 4x longer raw input through a pipe. Inputs are made in
# a scratch directory and outputs removed before each run, so that no run
# pays for freeing another's pages.
set -euo pipefail
flvpack=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
"${ff[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=120 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=120 -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast -b:v 16M -c:a aac -b:a 128k long.mp4
"${ff[@]}" -i long.mp4 -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 long.h264
"${ff[@]}" -i long.mp4 -map 0:a -c copy -f adts long.aac
cat long.mp4 long.h264 long.aac > /dev/null  # in the page cache for every run

# run NAME COMMAND...: prints "seconds kilobytes"
run() {
  rm -f out.flv
  /usr/bin/time -f "%e %M" -o time.txt "$@" > /dev/null 2>&1
  cat time.txt
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A seconds memory
for name in flvpack-mp4 ffmpeg-mp4 flvpack-raw; do : > "$name.txt"; done
for _ in $(seq 7); do
  run "$flvpack" mux -i long.mp4 -o out.flv >> flvpack-mp4.txt
  run "${ff[@]}" -i long.mp4 -c copy -f flv out.flv >> ffmpeg-mp4.txt
  run "$flvpack" mux -i long.h264 -i long.aac -o out.flv >> flvpack-raw.txt
done
for name in flvpack-mp4 ffmpeg-mp4 flvpack-raw; do
  seconds[$name]=$(cut -d' ' -f1 "$name.txt" | median)
  memory[$name]=$(cut -d' ' -f2 "$name.txt" | median)
done
# Constant memory: four times the raw video through a pipe.
cat long.h264 long.h264 long.h264 long.h264 |
  /usr/bin/time -f "%e %M" -o pipe.txt "$flvpack" mux --video - -o /dev/null 2>/dev/null
read -r pipe_seconds pipe_kb < pipe.txt
idle_kb=$(/usr/bin/time -f "%M" "$flvpack" --version 2>&1 >/dev/null | tail -n 1)
mp4_mb=$(( $(stat -c %s long.mp4) / 1048576 ))
raw_mb=$(( 4 * $(stat -c %s long.h264) / 1048576 ))

cat > "$out" <<JSON
{
  "input": "120 s 1920x1080 25 fps H.264 (x264 veryfast, B-frames) 16 Mbit/s + AAC 128 kbit/s, ${mp4_mb} MiB MP4",
  "seconds": {"flvpack_mp4": ${seconds[flvpack-mp4]}, "ffmpeg_mp4": ${seconds[ffmpeg-mp4]}, "flvpack_raw": ${seconds[flvpack-raw]}},
  "peak_kib": {"flvpack_mp4": ${memory[flvpack-mp4]}, "ffmpeg_mp4": ${memory[ffmpeg-mp4]}, "flvpack_raw": ${memory[flvpack-raw]}},
  "pipe": {"mib": ${raw_mb}, "seconds": ${pipe_seconds}, "peak_kib": ${pipe_kb}, "idle_kib": ${idle_kb}},
  "machine": "$(uname -sr), $(nproc) CPUs",
  "when": "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
}
JSON
awk -v a="${seconds[flvpack-mp4]}" -v b="${seconds[ffmpeg-mp4]}" -v c="${seconds[flvpack-raw]}" \
  'BEGIN { printf "flvpack -i MP4 %.2f s, ffmpeg -c copy %.2f s (%.2fx); raw H.264 + AAC %.2f s (%.2fx)\n", a, b, b / a, c, b / c }'
echo "pipe: ${raw_mb} MiB of raw H.264 in ${pipe_seconds} s, peak ${pipe_kb} KiB (the command alone: ${idle_kb} KiB)"
