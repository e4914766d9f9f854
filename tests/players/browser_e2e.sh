#!/usr/bin/env bash
# browser_e2e.sh WORKDIR
#
# Plays FLV files that ffmpeg_e2e.sh muxed (in WORKDIR) in headless Chromium
# through mpegts.js, expecting each to play to the end at its size with as
# many decoded frames as FFmpeg counts in the source .h264.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$1"

count() { ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }
size() { ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0:s=x "$1" | tail -n 1 | tr x ' '; }

args=()
for c in single:single.h264 slices4:slices4.h264 repeated:repeated.h264 cropped:cropped.h264 \
         fast:fast.h264 videoonly:single.h264 bpyramid:bpyramid.h264 opengop:opengop.h264; do
  name=${c%%:*}
  source=${c#*:}
  read -r w h <<< "$(size "$source")"
  args+=("$name.flv" "$w" "$h" "$(count "$source")")
done
args+=(aaconly.flv 0 0 0 mp3only.flv 0 0 0)
exec node "$here/browser/play.mjs" "${args[@]}"
