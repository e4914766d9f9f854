#!/usr/bin/env bash
# Regenerates the bundled samples from FFmpeg's test sources. These are the
# exact commands that made the committed files (FFmpeg 5.1, Debian 12).
set -euo pipefail
cd "$(dirname "$0")"
ff=(ffmpeg -hide_banner -loglevel error -y)

# 4 s of H.264, 320x240 at 25 fps, one slice per picture, no B-frames
# (flvpack writes no composition time offsets), an IDR every second.
"${ff[@]}" -f lavfi -i testsrc=size=320x240:rate=25:duration=4 \
  -c:v libx264 -preset veryfast -profile:v main -bf 0 -g 25 -crf 32 \
  -x264-params slices=1 -pix_fmt yuv420p -bsf:v h264_mp4toannexb -f h264 sample.h264

# 4 s of AAC-LC in ADTS, 44.1 kHz stereo.
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -ac 2 \
  -c:a aac -b:a 64k -f adts sample.aac

# 4 s of MP3, 44.1 kHz stereo.
"${ff[@]}" -f lavfi -i sine=frequency=660:sample_rate=44100:duration=4 -ac 2 \
  -c:a libmp3lame -b:a 64k -f mp3 sample.mp3


# A parameter-set change mid-stream (for the command's golden test): 0.4 s at
# 160x120 Main, then 0.4 s at 176x144 High, back to back.
"${ff[@]}" -f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 \
  -c:v libx264 -preset veryfast -profile:v main -bf 0 -g 25 -crf 36 \
  -pix_fmt yuv420p -f h264 /tmp/flvpack-sps-a.h264
"${ff[@]}" -f lavfi -i testsrc=size=176x144:rate=25:duration=0.4 \
  -c:v libx264 -preset veryfast -profile:v high -bf 0 -g 25 -crf 36 \
  -pix_fmt yuv420p -f h264 /tmp/flvpack-sps-b.h264
cat /tmp/flvpack-sps-a.h264 /tmp/flvpack-sps-b.h264 > sps-change.h264
rm -f /tmp/flvpack-sps-a.h264 /tmp/flvpack-sps-b.h264

ls -l sample.h264 sample.aac sample.mp3 sps-change.h264
