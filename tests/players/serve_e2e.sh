#!/usr/bin/env bash
# serve_e2e.sh FLVPACK WORKDIR LIVE_VIEWERS
#
# `flvpack serve` with real clients on loopback: FFmpeg viewers that join
# at several moments (mid-GOP, right after a parameter change, after the
# source reconnected) and must decode a contiguous run of the source's own
# frames from a key frame; a fan-out of a few hundred byte-checking viewers
# with one that stalls; bad requests and 10 000 connections; sources that
# are a looped file, FFmpeg over UDP (lost and back), a pipe, an RTSP
# camera (GStreamer's server), audio only. Every server is stopped with
# Ctrl-C and must exit 0 (under the sanitizers too: FLVPACK_SANITIZED=1).
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
viewers=$(realpath "$3")
check=(python3 "$players/live_check.py")

trap stop_started EXIT


# join NAME URL SECONDS REF.md5 GOP: FFmpeg plays the stream for SECONDS;
# its frames must be a run of REF from a key frame, its audio (if any)
# must decode without an error.
join() {
  local name=$1 url=$2 seconds=$3 ref=$4 gop=$5
  timeout -k 3 60 "${ff[@]}" -i "$url" -map 0:v -t "$seconds" -autoscale 0 -f framemd5 "$name.md5" \
    -map 0:a? -t "$seconds" -f null - 2> "$name.err"
  local why
  if [ -s "$name.err" ]; then
    fail "$name: FFmpeg: $(head -3 "$name.err")"
  elif why=$("${check[@]}" run "$ref" "$name.md5" "$gop" 2>&1); then
    echo "ok   $name: $why"
  else
    fail "$name: $why"
  fi
}

# capture NAME URL SECONDS: the stream's first SECONDS, cut at a whole tag.
capture() {
  curl -s -m "$3" -o "$1.raw" "$2"
  "${check[@]}" trim "$1.raw" "$1.flv"
}

# times NAME: ffprobe's packet times start near 0 and increase.
times() {
  local why
  if why=$(ffprobe -v quiet -show_entries packet=codec_type,dts_time -of csv=p=0 "$1.flv" |
           "${check[@]}" times 2>&1); then
    echo "ok   $1: times $why"
  else
    fail "$1: $why"
  fi
}

rss_limit=150
[ "${FLVPACK_SANITIZED:-0}" = 1 ] && rss_limit=700

# The sources, made here: 8 s of a moving test pattern and a tone, 25 fps,
# a key frame each second, B-frames.
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 8 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 64k src.mp4
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5
"$flvpack" mux -i src.mp4 -o ref.flv 2>/dev/null || fail "mux of the source"

# 1. A looped file: FFmpeg joins mid-GOP at several moments; times; the
#    fan-out; bad requests; Ctrl-C with a viewer attached.
serve loop.log --loop loop=src.mp4
url="http://127.0.0.1:$port/loop.flv"
for at in 0.3 1.3 2.7; do
  sleep "$at"
  join "loop-join-$at" "$url" 3 src.md5 25
done
capture loop-times "$url" 2
times loop-times
[ "$("${check[@]}" flags loop-times.flv)" = 5 ] || fail "loop: TypeFlags not audio+video"

if out=$("$viewers" --port "$port" --stream loop --reference ref.flv --viewers 300 --seconds 20 \
           --churn --stall 10 --server-pid "$server" --rss-limit-mib "$rss_limit"); then
  echo "ok   fan-out: $out"
else
  fail "fan-out: $out"
fi
if out=$(python3 "$players/http_abuse.py" "$port" loop); then
  echo "ok   $out"
else
  fail "$out"
fi
# /metrics as Prometheus reads it, counters in full (bytes sent are
# millions: six significant digits would stand still between scrapes).
curl -s "http://127.0.0.1:$port/metrics" > metrics.txt
if out=$(promtool check metrics < metrics.txt 2>&1); then
  echo "ok   /metrics: promtool check metrics"
else
  fail "/metrics: promtool: $out"
fi
grep -q "e+" metrics.txt && fail "/metrics: rounded numbers: $(grep -m1 'e+' metrics.txt)"
# The file played again at its ends: loops, not reconnects, said once.
loops=$(sed -n 's/^flvpack_stream_loops_total{stream="loop"} //p' metrics.txt)
reconnects=$(sed -n 's/^flvpack_stream_reconnects_total{stream="loop"} //p' metrics.txt)
if [ "${loops:-0}" -ge 2 ] && [ "$reconnects" = 0 ] && ! grep -q "started again" loop.log &&
  [ "$(grep -c "plays again at each end" loop.log)" = 1 ]; then
  echo "ok   --loop: $loops loops, 0 reconnects, one line: $(grep -m1 'plays again' loop.log | sed 's/.*flvpack: //')"
else
  fail "--loop: loops '$loops', reconnects '$reconnects': $(grep 'again' loop.log | head -3)"
fi
# Bounded: one set of series per stream, whatever its viewers (each
# viewer's figures are in /streams); the stream's counters take in those
# of viewers that left.
series() { grep -vc '^#' "$1"; }
sent() { sed -n 's/^flvpack_stream_sent_bytes_total{stream="loop"} //p' "$1"; }
watchers=()
for i in 1 2 3 4 5; do
  curl -s -m 3 -o /dev/null "$url" &
  watchers+=("$!")
  started+=("$!")
done
sleep 1.5
curl -s "http://127.0.0.1:$port/metrics" > metrics-5.txt
wait "${watchers[@]}"
curl -s "http://127.0.0.1:$port/metrics" > metrics-gone.txt
if [ "$(series metrics.txt)" = "$(series metrics-5.txt)" ] &&
  grep -q '^flvpack_stream_viewers{stream="loop"} 5$' metrics-5.txt &&
  grep -q '^flvpack_viewers{protocol="http"} 5$' metrics-5.txt &&
  ! grep -q 'viewer=' metrics-5.txt && [ "$(sent metrics-gone.txt)" -gt "$(sent metrics-5.txt)" ]; then
  echo "ok   /metrics: $(series metrics-5.txt) series with 0 viewers and with 5 (by protocol too); bytes sent kept after they left"
else
  fail "/metrics: $(series metrics.txt) series, $(series metrics-5.txt) with 5 viewers; sent $(sent metrics-5.txt) then $(sent metrics-gone.txt)"
fi
promtool check metrics < metrics-5.txt > /dev/null 2>&1 || fail "/metrics with viewers: promtool: $(promtool check metrics < metrics-5.txt 2>&1 | head -3)"
curl -s -o loop-end.raw "$url" &
viewer=$!
started+=("$viewer")
sleep 1
stop_server loop.log
wait "$viewer"
rc=$?
# A chunked body that ends with its last chunk: curl says 0; the FLV ends
# at a tag boundary.
if [ $rc = 0 ] && python3 "$players/flv_tags.py" loop-end.raw > /dev/null; then
  echo "ok   Ctrl-C: the viewer's stream ended at a tag boundary, server exit 0"
else
  fail "Ctrl-C: curl exit $rc, $(python3 "$players/flv_tags.py" loop-end.raw 2>&1 | tail -1)"
fi

# 2. Parameter sets that change: 2 s at 320x240 Main, 2 s at 480x360 High,
#    looped, so the SPS changes every 2 s. Viewers join right after a
#    change and stay across the next.
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset veryfast \
  -profile:v main -bf 0 -g 25 -sc_threshold 0 -pix_fmt yuv420p -f h264 sps-a.h264
"${ff[@]}" -f lavfi -i testsrc2=size=480x360:rate=25:duration=2 -c:v libx264 -preset veryfast \
  -profile:v high -bf 0 -g 25 -sc_threshold 0 -pix_fmt yuv420p -f h264 sps-b.h264
cat sps-a.h264 sps-b.h264 > sps.h264
# (Frames keep their own size: -autoscale 0.)
"${ff[@]}" -i sps.h264 -autoscale 0 -f framemd5 sps.md5
serve sps.log --loop sps=sps.h264
url="http://127.0.0.1:$port/sps.flv"
wait_for sps.log "parameters changed" 10 || fail "sps: no parameter change logged"
sleep 0.2
capture sps-after-change "$url" 1
"${check[@]}" headers sps-after-change.flv > /dev/null || fail "sps: $("${check[@]}" headers sps-after-change.flv 2>&1)"
join sps-join-after-change "$url" 2.5 sps.md5 25
join sps-across-changes "$url" 5 sps.md5 25
capture sps-long "$url" 5
if why=$("${check[@]}" headers sps-long.flv 2>&1); then
  echo "ok   sps: $why"
else
  fail "sps: $why"
fi
[ "$("${check[@]}" flags sps-long.flv)" = 1 ] || fail "sps: TypeFlags not video only"
# /streams follows the size of the parameters in the stream (320 then 480
# wide, again and again), not only the first ones.
widths=$(python3 - "$port" <<'PY'
import json, sys, time, urllib.request
seen = set()
deadline = time.monotonic() + 8
while time.monotonic() < deadline and len(seen) < 2:
    with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/streams", timeout=5) as r:
        seen.add(json.load(r)["streams"][0]["video"]["width"])
    time.sleep(0.2)
print(" ".join(map(str, sorted(seen))))
PY
)
[ "$widths" = "320 480" ] && echo "ok   sps: /streams shows 320 then 480 wide" ||
  fail "sps: /streams widths '$widths', expected 320 and 480"
stop_server sps.log

# 3. FFmpeg at real time over UDP (MPEG-TS); the sender stops, and another
#    starts at another size: the viewer stays, and goes on at a key frame
#    with the new sequence header and times still increasing.
"${ff[@]}" -f lavfi -i testsrc2=size=480x270:rate=25 -f lavfi -i sine=frequency=660:sample_rate=44100 \
  -t 8 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 64k src2.mp4
udp=$(free_port)
serve udp.log "cam=udp://127.0.0.1:$udp"
url="http://127.0.0.1:$port/cam.flv"
"${ff[@]}" -re -i src.mp4 -c copy -f mpegts "udp://127.0.0.1:$udp?pkt_size=1316" &
sender=$!
started+=("$sender")
wait_for udp.log "joined\|source connected" 10
sleep 1
curl -s -m 25 -o udp.raw "$url" &
viewer=$!
started+=("$viewer")
sleep 3
signal_own -TERM "$sender"
wait "$sender" 2>/dev/null
wait_for udp.log "source lost" 15 || fail "udp: the loss was not noticed"
"${ff[@]}" -re -i src2.mp4 -c copy -f mpegts "udp://127.0.0.1:$udp?pkt_size=1316" &
sender=$!
started+=("$sender")
wait_for udp.log "source reconnected" 20 || fail "udp: no reconnection: $(tail -5 udp.log)"
sleep 3
kill -0 "$viewer" 2>/dev/null || fail "udp: the viewer's stream ended at the reconnection"
signal_own -TERM "$viewer" "$sender"
wait "$viewer" "$sender" 2>/dev/null
"${check[@]}" trim udp.raw udp.flv
times udp
widths=$(ffprobe -v quiet -select_streams v -show_entries frame=width -of csv=p=0 udp.flv | uniq | tr '\n' ' ')
[ "$widths" = "320 480 " ] || fail "udp: frame widths '$widths', expected 320 then 480"
"${check[@]}" headers udp.flv > /dev/null || fail "udp: $("${check[@]}" headers udp.flv 2>&1)"
errors=$("${ff[@]}" -i udp.flv -f null - 2>&1 | head -3)
[ -z "$errors" ] || fail "udp: decoding: $errors"
[ -z "$errors" ] && [ "$widths" = "320 480 " ] && echo "ok   udp: lost and back, 320 then 480 wide"
reconnects=$(curl -s "http://127.0.0.1:$port/streams" | python3 -c 'import json,sys; print(json.load(sys.stdin)["streams"][0]["reconnects"])')
[ "${reconnects:-0}" -ge 1 ] || fail "udp: /streams says $reconnects reconnects"
stop_server udp.log

# 4. A camera: GStreamer's RTSP server.
rtsp=$(free_port)
/usr/bin/python3 "$players/rtsp_server.py" "$rtsp" > rtsp-server.log 2>&1 &
camera=$!
started+=("$camera")
wait_for rtsp-server.log ready 10 || fail "rtsp: the RTSP server did not start"
serve rtsp.log "camera=rtsp://127.0.0.1:$rtsp/test"
wait_for rtsp.log "source connected" 15 || fail "rtsp: not connected: $(tail -3 rtsp.log)"
timeout -k 3 60 "${ff[@]}" -i "http://127.0.0.1:$port/camera.flv" -t 3 -f framemd5 rtsp.md5 2> rtsp.err
frames=$(grep -vc '^#' rtsp.md5)
if [ ! -s rtsp.err ] && [ "$frames" -ge 50 ]; then
  echo "ok   rtsp camera: $frames frames"
else
  fail "rtsp camera: $frames frames, $(head -3 rtsp.err)"
fi
stop_server rtsp.log
signal_own -TERM "$camera"
wait "$camera" 2>/dev/null

# 5. Standard input (a pipe, as from a camera's encoder), video only: when
#    it ends, so does the viewer's stream, cleanly.
port=$(free_port)
"${ff[@]}" -re -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 -c:v libx264 -preset veryfast \
  -g 25 -bf 0 -pix_fmt yuv420p -f h264 - | "$flvpack" serve --listen "127.0.0.1:$port" pipe=- 2> pipe.log &
server=$!
started+=("$server")
wait_for pipe.log "source connected" 10 || fail "pipe: not connected: $(cat pipe.log)"
curl -s -m 20 -o pipe.flv "http://127.0.0.1:$port/pipe.flv"
rc=$?
frames=$(python3 "$players/flv_tags.py" pipe.flv | grep -c '^video')
if [ $rc = 0 ] && [ "$("${check[@]}" flags pipe.flv)" = 1 ] && [ "$frames" -ge 50 ]; then
  echo "ok   pipe: the stream ended with its source, $frames video tags, video only"
else
  fail "pipe: curl exit $rc, $frames video tags, flags $("${check[@]}" flags pipe.flv)"
fi
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/pipe.flv")" = 404 ] ||
  fail "pipe: an ended stream is not 404"
stop_server pipe.log

# 6. Audio only.
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -c:a aac -b:a 64k -f adts tone.aac
serve audio.log --loop tone=tone.aac
capture audio "http://127.0.0.1:$port/tone.flv" 2
errors=$("${ff[@]}" -i audio.flv -f null - 2>&1 | head -3)
if [ "$("${check[@]}" flags audio.flv)" = 4 ] && [ -z "$errors" ]; then
  echo "ok   audio only: flags 4, decodes"
else
  fail "audio only: flags $("${check[@]}" flags audio.flv), $errors"
fi
times audio
stop_server audio.log

# 7. The write budget (--latency): each viewer's tags in one write per
# budget (bursts a second measured at the viewer), a joiner's GOP at once,
# and the stream still a run of the source's frames.
for budget in 0 300; do
  serve "budget-$budget.log" --latency "$budget" --loop loop=src.mp4
  python3 "$players/write_bursts.py" "http://127.0.0.1:$port/loop.flv" 4 > "budget-$budget.json"
  join "budget-$budget-join" "http://127.0.0.1:$port/loop.flv" 3 src.md5 25
  stop_server "budget-$budget.log"
done
verdict "write budget" budget-0.json budget-300.json <<'PY'
import json, sys
none, budget = (json.load(open(p)) for p in sys.argv[1:3])
checks = [(budget["burstsPerSecond"] <= 5, f"{budget['burstsPerSecond']} bursts a second with 300 ms"),
          (none["burstsPerSecond"] >= 15, f"{none['burstsPerSecond']} bursts a second with none"),
          (budget["firstMs"] is not None and budget["firstMs"] < 150, f"first bytes after {budget['firstMs']} ms")]
bad = [why for ok, why in checks if not ok]
print("; ".join(bad) if bad else
      f"{none['burstsPerSecond']} bursts a second without a budget, {budget['burstsPerSecond']} with 300 ms; "
      f"the joiner's first bytes after {budget['firstMs']} ms")
sys.exit(1 if bad else 0)
PY

finish "live server tests"
