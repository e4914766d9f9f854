#!/usr/bin/env bash
# restart_e2e.sh FLVPACK WORKDIR
#
# Encoders that restart, with a viewer connected throughout: an RTMP
# publisher (FFmpeg) that reconnects after 0.2, 2 and 6 s, and an MPEG-TS
# sender over UDP that restarts after a short gap with its clock back at 0,
# or an hour ahead. The viewer (timeline.py) must see one timeline: times
# never going back on either track, both tracks again after the cut, the
# stream's time keeping pace with the clock (the real gap kept, not left
# out), the picture back within a GOP and a half of the gap; no viewer
# counted as fallen behind, no frame dropped. Every server is stopped with
# Ctrl-C and must exit 0 (FLVPACK_SANITIZED=1 under the sanitizers). Then
# a stream whose timeline crosses 2^31 and 2^32 ms, as one served for weeks.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

trap stop_started EXIT

# 20 s of test pattern and tone, 25 fps, a key frame a second, B-frames.
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 20 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 64k src.mp4

# judge CASE GAP: the viewer's timeline (CASE.json) and the log (CASE.log).
judge() {
  local case=$1 gap=$2
  verdict "$case" "$case.json" "$gap" <<'PY'
import json, sys
r, gap = json.load(open(sys.argv[1])), float(sys.argv[2])
bad = []
for track in ("video", "audio"):
    t = r[track]
    if t["back"]:
        bad.append(f"{track} went back by {t['back']} ms")
    if t["lastAt"] is None or t["lastAt"] < 9:
        bad.append(f"{track} stopped at {t['lastAt']} s")
    if t["paceMs"] is None or abs(t["paceMs"]) > 600:
        bad.append(f"{track} time {t['paceMs']} ms off the clock")
if r["longestVideoWait"] > gap + 1.8:
    bad.append(f"no picture for {r['longestVideoWait']} s")
print("; ".join(bad) if bad else
      f"video {r['video']['frames']} and audio {r['audio']['frames']} frames, time off the clock "
      f"{r['video']['paceMs']}/{r['audio']['paceMs']} ms, picture back after {r['longestVideoWait']} s")
sys.exit(1 if bad else 0)
PY
  grep -q "fell behind" "$case.log" && fail "$case: a viewer was counted as fallen behind"
  grep "left" "$case.log" | grep -qv " 0 dropped" && fail "$case: frames dropped: $(grep left "$case.log")"
}


# source_start ARGS...: FFmpeg sending src.mp4 at its pace ($source).
source_start() {
  "${ff[@]}" -re -i src.mp4 -c copy "$@" 2> /dev/null &
  source=$!
  started+=("$source")
}

# restart CASE GAP PATH ARGS...: a viewer of PATH for 10 s and the gap
# while the source (ARGS... for FFmpeg) runs 3 s, stops for GAP s and
# starts again; then the server is stopped. $offset: the clock of the
# second run.
restart() {
  local case=$1 gap=$2 path=$3
  shift 3
  sleep 1
  python3 "$players/timeline.py" "http://127.0.0.1:$port$path" $((10 + ${gap%.*})) > "$case.json" &
  local viewer=$!
  started+=("$viewer")
  sleep 3
  kill -KILL "$source"
  wait "$source" 2>/dev/null
  sleep "$gap"
  source_start -output_ts_offset "${offset:-0}" "$@"
  wait "$viewer" || fail "$case: the viewer failed"
  kill -KILL "$source"
  wait "$source" 2>/dev/null
  stop_server "$case.log"
}

for gap in 0.2 2 6; do
  case=rtmp-$gap
  rtmp=$(free_port)
  serve "$case.log" --rtmp "127.0.0.1:$rtmp"
  url=rtmp://127.0.0.1:$rtmp/live/cam
  source_start -f flv "$url"
  wait_for "$case.log" "live/cam: published" 10 || fail "$case: not published"
  offset=0 restart "$case" "$gap" /live/cam.flv -f flv "$url"
  judge "$case" "$gap"
done

# MPEG-TS over UDP, restarted on the same port: within the source's read
# timeout the server sees one input whose clock jumps.
for row in "back-0.2 0.2 0" "back-2 2 0" "ahead-0.5 0.5 3600"; do
  read -r name gap offset <<< "$row"
  case=udp-$name
  udp=$(free_port)
  serve "$case.log" "s=udp://127.0.0.1:$udp"
  source_start -f mpegts "udp://127.0.0.1:$udp?pkt_size=1316"
  wait_for "$case.log" "s: source connected" 10 || fail "$case: the source did not connect"
  offset=$offset restart "$case" "$gap" /s.flv -f mpegts "udp://127.0.0.1:$udp?pkt_size=1316"
  grep -q "source time jumped" "$case.log" || fail "$case: no jump in the source's time was seen"
  judge "$case" "$gap"
done

# A stream served for weeks: FLV's time passes 2^31 ms after 24.8 days
# (the stream's timeline started 3.5 s before it) and 2^32 ms after 49.7.
# A viewer connected across the crossing and one that joins after it each
# get times from their own 0 that only go forward, with no cut.
for start in 2147480000 4294963796; do
  case=timeline-$start
  FLVPACK_TEST_TIMELINE_START_MS=$start serve "$case.log" --loop s=src.mp4
  python3 "$players/timeline.py" "http://127.0.0.1:$port/s.flv" 8 > "$case-across.json" &
  across=$!
  started+=("$across")
  sleep 5
  python3 "$players/timeline.py" "http://127.0.0.1:$port/s.flv" 4 > "$case-after.json" ||
    fail "$case: the viewer that joined after the crossing failed"
  wait "$across" || fail "$case: the viewer across the crossing failed"
  stop_server "$case.log"
  for viewer in across after; do
    verdict "$case $viewer" "$case-$viewer.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
bad = []
for track in ("video", "audio"):
    t = r[track]
    if not t["frames"]:
        bad.append(f"no {track}")
        continue
    if t["back"]:
        bad.append(f"{track} went back by {t['back']} ms")
    if t["cuts"]:
        bad.append(f"{track} jumped: {t['cuts'][0]}")
    if t["firstMs"] > 1000:
        bad.append(f"{track} starts at {t['firstMs']} ms")
print("; ".join(bad) if bad else
      f"video {r['video']['firstMs']}..{r['video']['lastMs']} ms, "
      f"audio {r['audio']['firstMs']}..{r['audio']['lastMs']} ms, forward only")
sys.exit(1 if bad else 0)
PY
  done
done

finish "restart tests"
