#!/usr/bin/env bash
# enhanced_e2e.sh FLVPACK WORKDIR
#
# HEVC, AV1 and VP9 with AAC or Opus over enhanced RTMP, through every path
# of `flvpack serve`, each checked by a client nobody here wrote. Debian's
# FFmpeg 5.1 neither writes nor reads enhanced FLV: node-av (FFmpeg 8.1's
# libraries, from npm) publishes HEVC+AAC, AV1+Opus and VP9+Opus over RTMP
# and, as a player, demuxes and decodes what serve sends over HTTP-FLV,
# RTMP play and HLS (fMP4), what it recorded, and what it pushed to
# node-media-server (which speaks enhanced RTMP). In Chromium, mpegts.js
# plays AV1+Opus over HTTP and WebSocket, hls.js plays AV1+Opus and
# VP9+Opus over LL-HLS; HEVC, which this Chromium cannot decode, is read
# by mpegts.js's demuxer. Then `mux` and `serve NAME=FILE` of the same
# files (and of HEVC in MPEG-TS and raw, which carry no record), a
# publisher that comes back within the grace (one timeline), and an
# encoder that sends a codec FLV does not carry (refused, with why).
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
trap stop_started EXIT
browser="$players/browser"
modules="$browser/node_modules"
enhanced() { (cd "$browser" && node enhanced.mjs "$@"); }

# 75 s of test pattern at 25 fps, a key frame a second, and a 440 Hz tone:
# HEVC (x265, B-frames) + AAC in Matroska, AV1 (libaom) + Opus in
# Matroska, VP9 (libvpx) + Opus in WebM.
src=(-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000
     -t 75 -pix_fmt yuv420p -g 25)
"${ff[@]}" "${src[@]}" -c:v libx265 -x265-params log-level=error:bframes=2 -c:a aac -b:a 64k hevc.mkv
"${ff[@]}" "${src[@]}" -c:v libaom-av1 -usage realtime -cpu-used 8 -b:v 400k -c:a libopus -b:a 64k av1.mkv
"${ff[@]}" "${src[@]}" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 400k -c:a libopus -b:a 64k vp9.webm
"${ff[@]}" -i hevc.mkv -t 8 -c copy hevc8.mkv
declare -A file=([hevc]=hevc.mkv [av1]=av1.mkv [vp9]=vp9.webm)
declare -A audio=([hevc]=aac [av1]=opus [vp9]=opus)

# decoded NAME JSON CODEC MIN_FRAMES: node-av's figures of a player: the
# codecs named, the first picture a key frame, every packet decoded without
# an error, at least MIN_FRAMES pictures of 320x240, times that never go
# back.
decoded() {
  verdict "$1" "$2" "$3" "$4" <<'PY'
import json, sys
raw, codec, least = open(sys.argv[1]).read().strip().splitlines(), sys.argv[2], int(sys.argv[3])
if not raw:
    print("no result"); sys.exit(1)
r = json.loads(raw[-1])
want_audio = {"hevc": "aac", "av1": "opus", "vp9": "opus"}[codec]
bad = []
if r["video"] != codec or r["audio"] != want_audio: bad.append(f"codecs {r['video']}+{r['audio']}")
if r["firstKey"] is not True: bad.append("the first picture is not a key frame")
if r["errors"]: bad.append(f"{r['errors']} decoding errors")
if r["videoFrames"] < least or r["videoFrames"] < r["videoPackets"] - 3:
    bad.append(f"{r['videoFrames']} of {r['videoPackets']} pictures decoded (at least {least})")
if (r["width"], r["height"]) != (320, 240): bad.append(f"{r['width']}x{r['height']}")
if r["audioFrames"] == 0: bad.append("no audio decoded")
if r["backwards"]: bad.append(f"{r['backwards']} times back")
if r.get("timedOut"): bad.append("timed out")
if bad:
    print("; ".join(bad) + ": " + raw[-1]); sys.exit(1)
print(f"{codec}+{want_audio}: {r['videoFrames']} pictures and {r['audioFrames']} audio frames "
      f"decoded from a key frame, {r['firstMs']:.0f}-{r['lastMs']:.0f} ms")
PY
}

# --- node-media-server, the target of a push ----------------------------
nms_rtmp=$(free_port)
nms_http=$(free_port)
mkdir -p nms
(cd nms && exec node -e "
  const NMS = require('$modules/node-media-server');
  new NMS({ bind: '127.0.0.1', rtmp: { port: $nms_rtmp }, http: { port: $nms_http } }).run();" \
  > ../nms.log 2>&1) &
started+=($!)
wait_listening "$nms_rtmp" 15 || fail "node-media-server did not start: $(tail -3 nms.log)"

# --- Three publishers; every player ------------------------------------
mkdir -p rec
serve_ingest serve.log --record rec --publish-grace 3 --loop vp9file=vp9.webm \
  --push "live/hevc=rtmp://127.0.0.1:$nms_rtmp/live/pushed" || { finish "enhanced RTMP tests"; }
for c in hevc av1 vp9; do
  enhanced publish "$work/${file[$c]}" "rtmp://127.0.0.1:$rtmp/live/$c" > "publish_$c.log" 2>&1 &
  started+=($!)
done
# Until the three are live (bounded).
for _ in $(seq 100); do
  [ "$(curl -s "http://127.0.0.1:$port/streams" | grep -o '"state":"live"' | wc -l)" -ge 4 ] && break
  sleep 0.1
done
sleep 3  # late joiners: a few GOPs in

# /streams names the codecs; /metrics too.
curl -s "http://127.0.0.1:$port/streams" > streams.json
curl -s "http://127.0.0.1:$port/metrics" > metrics.txt
verdict "/streams and /metrics name the codecs" streams.json metrics.txt <<'PY'
import json, sys
streams = {s["name"]: s for s in json.load(open(sys.argv[1]))["streams"]}
metrics = open(sys.argv[2]).read()
bad = []
for name, v, a in [("live/hevc", "hevc", "aac"), ("live/av1", "av1", "opus"), ("live/vp9", "vp9", "opus"),
                   ("vp9file", "vp9", "opus")]:
    s = streams.get(name)
    if not s or s["video"]["codec"] != v or s["audio"]["codec"] != a or s["video"]["width"] != 320:
        bad.append(f"{name}: {s and (s['video'], s['audio'])}")
    if f'flvpack_stream_codec_info{{stream="{name}",video="{v}",audio="{a}"}} 1' not in metrics:
        bad.append(f"{name}: not in /metrics")
if bad:
    print("; ".join(bad)); sys.exit(1)
print("hevc+aac, av1+opus, vp9+opus (published and from a file), 320x240")
PY

# Chromium: mpegts.js plays AV1+Opus; hls.js plays AV1 and VP9 over LL-HLS.
node "$browser/live.mjs" "http://127.0.0.1:$port" live/av1 http || fail "mpegts.js AV1 over HTTP"
node "$browser/live.mjs" "http://127.0.0.1:$port" live/av1 ws || fail "mpegts.js AV1 over WebSocket"
node "$browser/live.mjs" "http://127.0.0.1:$port" live/av1 hls || fail "hls.js AV1"
node "$browser/live.mjs" "http://127.0.0.1:$port" live/vp9 hls || fail "hls.js VP9"
# HEVC: as far as mpegts.js's demuxer reads it, over HTTP and WebSocket.
for over in http ws; do
  node "$browser/media_info.mjs" "$over://127.0.0.1:$port/live/hevc.flv" > "info_$over.json" 2>&1
  verdict "mpegts.js reads HEVC+AAC over $over" "info_$over.json" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().strip().splitlines()
r = json.loads(lines[-1]) if lines else None
if not r or not r["videoCodec"].startswith("hvc1.") or r["audioCodec"] != "mp4a.40.2" or r["width"] != 320:
    print(f"media info: {r}"); sys.exit(1)
print(f"{r['mimeType']}, {r['width']}x{r['height']}")
PY
done

# The page says when this browser cannot play a stream's codec.
node "$browser/page_info.mjs" "http://127.0.0.1:$port" live/hevc > page_hevc.json 2>&1
node "$browser/page_info.mjs" "http://127.0.0.1:$port" live/vp9 > page_vp9.json 2>&1
verdict "the page names what Chromium cannot play" page_hevc.json page_vp9.json <<'PY'
import json, sys
hevc, vp9 = (json.loads(open(p).read().strip().splitlines()[-1]) for p in sys.argv[1:3])
if "cannot decode H.265/HEVC" not in hevc["info"] or "choose HLS" not in vp9["info"]:
    print(f"{hevc} / {vp9}"); sys.exit(1)
print(f"\"{hevc['info']}\"; \"{vp9['info']}\"")
PY

# The HLS of each: every playlist form by hls-parser (strict), the init
# section and a segment by mp4box, which names the sample entries.
for c in hevc av1 vp9; do
  node "$browser/hls_check.mjs" "http://127.0.0.1:$port/live/$c.m3u8" > "hlscheck_$c.json" 2> "hlscheck_$c.err"
  verdict "HLS of $c: hls-parser (strict) and mp4box" "hlscheck_$c.json" "$c" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().strip().splitlines()
if not lines:
    print("no result"); sys.exit(1)
r, codec = json.loads(lines[-1]), sys.argv[2]
entry = {"hevc": "hvc1.", "av1": "av01.", "vp09": "vp09.", "vp9": "vp09."}[codec]
audio = {"hevc": "mp4a", "av1": "Opus", "vp9": "Opus"}[codec]
tracks = r.get("tracks", [])
bad = list(r.get("problems", []))
if not any(t.startswith(entry) for t in tracks) or not any(t.startswith(audio) for t in tracks):
    bad.append(f"mp4box's tracks {tracks}")
if not (r.get("codecs") or "").startswith(entry):
    bad.append(f"CODECS {r.get('codecs')}")
if bad:
    print("; ".join(bad)); sys.exit(1)
print(f"CODECS=\"{r['codecs']}\", mp4box: {', '.join(tracks)}, {r.get('resolution')}")
PY
done

# node-av over HTTP-FLV, RTMP play and HLS, side by side (5 s each).
pids=()
for c in hevc av1 vp9; do
  enhanced read "http://127.0.0.1:$port/live/$c.flv" 5 > "http_$c.json" 2> "http_$c.err" & pids+=($!)
  enhanced read "rtmp://127.0.0.1:$rtmp/live/$c" 5 > "rtmp_$c.json" 2> "rtmp_$c.err" & pids+=($!)
  enhanced read "http://127.0.0.1:$port/live/$c.m3u8" 5 > "hls_$c.json" 2> "hls_$c.err" & pids+=($!)
done
enhanced read "http://127.0.0.1:$port/vp9file.flv" 5 > file_vp9.json 2> file_vp9.err & pids+=($!)
enhanced read "http://127.0.0.1:$nms_http/live/pushed.flv" 4 > pushed.json 2> pushed.err & pids+=($!)
wait "${pids[@]}"
for c in hevc av1 vp9; do
  decoded "HTTP-FLV $c (FFmpeg 8.1)" "http_$c.json" "$c" 100
  decoded "RTMP play $c (FFmpeg 8.1)" "rtmp_$c.json" "$c" 100
  decoded "HLS $c, fMP4 (FFmpeg 8.1)" "hls_$c.json" "$c" 100
done
decoded "serve vp9file=vp9.webm over HTTP-FLV (FFmpeg 8.1)" file_vp9.json vp9 100
decoded "pushed to node-media-server, played from it (FFmpeg 8.1)" pushed.json hevc 60

# --- A publisher that comes back within the grace ------------------------
# A viewer throughout: two publications of 8 s, one after the other, on one
# timeline (no time goes back, and it spans both).
enhanced publish "$work/hevc8.mkv" "rtmp://127.0.0.1:$rtmp/live/again" > again1.log 2>&1 &
first=$!
started+=($first)
wait_for serve.log "live/again: published" 10 || fail "live/again was not published"
enhanced read "http://127.0.0.1:$port/live/again.flv" 30 > again.json 2> again.err &
reader=$!
started+=($reader)
wait "$first"
enhanced publish "$work/hevc8.mkv" "rtmp://127.0.0.1:$rtmp/live/again" > again2.log 2>&1
wait "$reader"
verdict "HEVC publisher back within the grace: one timeline" again.json <<'PY'
import json, sys
lines = open(sys.argv[1]).read().strip().splitlines()
if not lines:
    print("no result"); sys.exit(1)
r = json.loads(lines[-1])
span = (r["lastMs"] or 0) - (r["firstMs"] or 0)
if r["backwards"] or r["errors"] or span < 12000 or r["videoFrames"] < 280:
    print(f"span {span} ms: {r}"); sys.exit(1)
print(f"{r['videoFrames']} pictures over {span} ms, no time back, no error")
PY
grep -q "published again" serve.log || fail "the second publication was not taken as one coming back"

# --- Recording: what was recorded decodes --------------------------------
wait_for serve.log "live/hevc: publisher gone" 90 || fail "live/hevc did not end"
sleep 1
recorded=$(find rec -name '*.flv' -path '*hevc*' | sort | head -1)
if [ -z "$recorded" ]; then
  fail "no HEVC recording in rec/: $(find rec | head)"
else
  enhanced read "$work/$recorded" 60 > recorded.json 2> recorded.err
  decoded "recorded HEVC segment ($recorded) decodes (FFmpeg 8.1)" recorded.json hevc 1000
fi

# --- mux of each file ------------------------------------------------------
for c in hevc av1 vp9; do
  if "$flvpack" mux -i "${file[$c]}" -o "mux_$c.flv" 2> "mux_$c.log"; then
    enhanced read "$work/mux_$c.flv" 60 > "mux_$c.json" 2> "mux_$c.err"
    decoded "mux ${file[$c]} (FFmpeg 8.1 reads it back)" "mux_$c.json" "$c" 1100
  else
    fail "mux ${file[$c]}: $(tail -2 "mux_$c.log")"
  fi
done

# HEVC in Annex B, with no record of its own: MPEG-TS, and a raw stream.
"${ff[@]}" -i hevc.mkv -c copy -f mpegts hevc.ts
"${ff[@]}" -i hevc.mkv -c:v copy -an -f hevc hevc.h265
for f in hevc.ts hevc.h265; do
  if "$flvpack" mux -i "$f" -o "mux_$f.flv" 2> "mux_$f.log"; then
    enhanced read "$work/mux_$f.flv" 60 > "mux_$f.json" 2> "mux_$f.err"
    if [ "$f" = hevc.ts ]; then
      decoded "mux $f: HEVC in Annex B gets a record (FFmpeg 8.1 reads it back)" "mux_$f.json" hevc 1100
    else
      verdict "mux $f: raw HEVC (FFmpeg 8.1 reads it back)" "mux_$f.json" <<'PY'
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
if r["video"] != "hevc" or r["videoFrames"] < 1100 or r["errors"] or not r["firstKey"]:
    print(r); sys.exit(1)
print(f"{r['videoFrames']} pictures decoded, {r['width']}x{r['height']}")
PY
    fi
  else
    fail "mux $f: $(tail -2 "mux_$f.log")"
  fi
done

# --- A codec FLV does not carry: refused, and the publisher told why ------
"${ff[@]}" -re -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v flv1 -f flv \
  "rtmp://127.0.0.1:$rtmp/live/h263" 2> h263.log
wait_for serve.log "the video is Sorenson H.263" 5 || fail "H.263 not refused: $(grep h263 serve.log)"

stop_server serve.log
finish "enhanced RTMP tests"
