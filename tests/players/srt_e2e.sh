#!/usr/bin/env bash
# srt_e2e.sh FLVPACK WORKDIR
#
# SRT callers publishing into `flvpack serve --srt`, on loopback: Debian's
# FFmpeg (libsrt) with the access-control stream id, GStreamer's srtsink
# with the short one, srt-live-transmit relaying an MPEG-TS; each stream
# played over HTTP-FLV by FFmpeg, every frame decoded. Streams played over
# SRT as MPEG-TS (m=request) by FFmpeg, VLC and srt-live-transmit, every
# picture one of the source's, with the hooks and the play token. Then the
# stream key (in r= and in s=), refused callers (a bad id, a wrong key, a
# receiver of no stream or of AV1), the passphrase (right, wrong, none),
# and a caller that stops and comes back within the grace while a viewer
# watches throughout, a TS clock that wraps, HEVC in and out.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
trap stop_started EXIT

# 20 s of H.264 (B-frames) + AAC at 25 fps, a key frame a second, as TS;
# its pictures, to find those receivers decode among them; AV1 in
# Matroska, which MPEG-TS does not carry here.
test_source src.ts 20 -bf 2 -f mpegts
"${ff[@]}" -i src.ts -map 0:v -autoscale 0 -f framemd5 src.md5
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libaom-av1 -usage realtime \
  -cpu-used 8 -b:v 200k av1.mkv

# srt_url PORT STREAMID [EXTRA]: FFmpeg's caller URL (latency in µs).
srt_url() { echo "srt://127.0.0.1:$1?streamid=$2&latency=120000&pkt_size=1316${3:-}"; }

# publish PORT STREAMID [EXTRA]: FFmpeg sends src.ts at its pace, in the
# background ($publisher).
publish() {
  "${ff[@]}" -re -i src.ts -c copy -f mpegts "$(srt_url "$@")" 2> "publish-$$-$RANDOM.log" &
  publisher=$!
  started+=("$publisher")
}

# frames URL SECONDS NAME MIN: FFmpeg decodes SECONDS of the HTTP-FLV;
# at least MIN frames, every one 40 ms after the one before.
frames() {
  local url=$1 seconds=$2 name=$3 least=$4
  local file
  file="frames-$(echo "$url" | tr -c 'a-z0-9\n' '_').txt"
  ffprobe -v error -rw_timeout 10000000 -read_intervals "%+$seconds" -select_streams v \
    -show_entries frame=pts_time -of default=nw=1:nk=1 "$url" > "$file" 2> "$file.err"
  verdict "$name" "$file" "$least" <<'PY'
import sys
t = [float(x) for x in open(sys.argv[1]).read().split()]
least = int(sys.argv[2])
gaps = [round(b - a, 3) for a, b in zip(t, t[1:])]
bad = [g for g in gaps if abs(g - 0.04) > 0.0015]
if len(t) < least or bad:
    print(f"{len(t)} frames (at least {least}), gaps not of one frame: {bad[:5]}")
    sys.exit(1)
print(f"FFmpeg decoded {len(t)} frames, each 40 ms after the last")
PY
}

# --- Three callers --------------------------------------------------------
# A backend asked of each publish and told of each end (hook_backend.py).
backend=$(free_port)
python3 "$players/hook_backend.py" "$backend" backend.jsonl 2> backend.err &
started+=("$!")
wait_listening "$backend" 10 || fail "the backend did not start: $(cat backend.err)"
srt=$(free_port)
printf 'api-token-of-the-srt-test\n' > api.token
serve open.log --srt "127.0.0.1:$srt" --publish-grace 5 --loop av1=av1.mkv --api-token-file api.token \
  --on-publish "http://127.0.0.1:$backend/allow" --on-unpublish "http://127.0.0.1:$backend/allow" \
  --on-play "http://127.0.0.1:$backend/allow" --on-stop "http://127.0.0.1:$backend/allow" ||
  finish "SRT tests"
wait_for open.log "taking SRT callers" 10 || fail "no SRT listener: $(cat open.log)"
publish "$srt" "#!::r=live/cam,m=publish"
ffmpeg_pub=$publisher
gst-launch-1.0 -q filesrc location=src.ts ! tsparse set-timestamps=true ! \
  srtsink "uri=srt://127.0.0.1:$srt?mode=caller" streamid=publish:live/gst latency=120 sync=true \
  > gst.log 2>&1 &
started+=($!)
"${ff[@]}" -re -i src.ts -c copy -f mpegts - 2> relay-ff.log |
  srt-live-transmit -q -a:no file://con "srt://127.0.0.1:$srt?streamid=publish:live/relay" \
  > relay.log 2>&1 &
started+=($!)
for s in cam gst relay; do
  wait_for open.log "live/$s: published over SRT" 15 || fail "live/$s not published: $(grep -i "$s\|srt" open.log | tail -3)"
done
sleep 2
frames "http://127.0.0.1:$port/live/cam.flv" 5 "FFmpeg's caller (#!::r=live/cam,m=publish)" 110 &
f1=$!
frames "http://127.0.0.1:$port/live/gst.flv" 5 "GStreamer srtsink (publish:live/gst)" 110 &
f2=$!
frames "http://127.0.0.1:$port/live/relay.flv" 5 "srt-live-transmit relaying MPEG-TS" 110 &
f3=$!
wait $f1 $f2 $f3

# /streams gives each caller's link (libsrt's figures), /metrics too.
curl -s "http://127.0.0.1:$port/streams" > streams.json
curl -s "http://127.0.0.1:$port/metrics" > metrics.txt
verdict "/streams and /metrics: each SRT caller's link" streams.json metrics.txt <<'PY'
import json, sys
streams = {s["name"]: s for s in json.load(open(sys.argv[1]))["streams"]}
metrics = open(sys.argv[2]).read()
bad, shown = [], []
for name in ["live/cam", "live/gst", "live/relay"]:
    p = streams.get(name, {}).get("publisher")
    if not p or p["protocol"] != "srt" or p["receivedPackets"] <= 0 or p["rttMs"] < 0:
        bad.append(f"{name}: {p}")
        continue
    shown.append(f"{name} {p['receivedPackets']} packets, RTT {p['rttMs']} ms, {p['lostPackets']} lost")
    if f'flvpack_stream_srt_received_packets_total{{stream="{name}"}}' not in metrics:
        bad.append(f"{name}: not in /metrics")
if bad:
    print("; ".join(bad)); sys.exit(1)
print("; ".join(shown))
PY

# Refused publishers: a stream id of neither form, a second publisher of a
# stream being published; each said in the log.
"${ff[@]}" -t 1 -i src.ts -c copy -f mpegts "$(srt_url "$srt" bogus)" 2> bogus.log &&
  fail "a bad stream id was taken"
wait_for open.log "refused: a stream id of neither form" 5 || fail "no refusal of a bad stream id"
"${ff[@]}" -t 1 -i src.ts -c copy -f mpegts "$(srt_url "$srt" "#!::r=live/cam,m=publish")" 2> second.log
wait_for open.log "publish live/cam refused" 5 || fail "a second publisher of live/cam was taken"
echo "ok   refused: a bad stream id, a second publisher; each with a line"

# --- Playing over SRT (m=request) ------------------------------------------
# Receivers of a stream as MPEG-TS, from a key frame: FFmpeg, VLC, and
# srt-live-transmit relaying it into a file; every picture each decodes is
# one of the source's. The backend asked (--on-play) and told of each
# receiver's end (--on-stop), protocol srt.
"${ff[@]}" -stream_loop -1 -re -i src.ts -c copy -f mpegts \
  "$(srt_url "$srt" "#!::r=live/play,m=publish")" 2> play-pub.log &
started+=($!)
wait_for open.log "live/play: published over SRT" 15 || fail "live/play not published"
decoded ffmpeg-srt \
  "$(srt_url "$srt" "#!::r=live/play,m=request")" 4 90
frames "$(srt_url "$srt" "request:live/play")" 4 "FFmpeg over SRT, B-frames in order" 90
vlc_copy "srt://127.0.0.1:$srt" vlc.ts --streamid "request:live/play"
decoded vlc-srt vlc.ts 4 50
timeout -s INT 5 srt-live-transmit -q "srt://127.0.0.1:$srt?streamid=read:live/play" file://con \
  > relay.ts 2> relay-out.err
decoded srt-live-transmit relay.ts 4 90
ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
  "$(srt_url "$srt" "play:live/play")" > codecs.txt 2> codecs.err
[ "$(grep . codecs.txt | sort -u | tr '\n' ' ')" = "aac h264 " ] ||
  fail "over SRT the codecs are not H.264 and AAC: $(cat codecs.txt codecs.err)"
# A receiver is one of the stream's viewers in /streams and /metrics
# (protocol srt), and the control API closes it by its id.
srt-live-transmit -q -a:no "srt://127.0.0.1:$srt?streamid=request:live/play" file://con \
  > listed.ts 2> listed.err &
listed=$!
started+=($listed)
sleep 2
curl -s "http://127.0.0.1:$port/streams" > play-streams.json
curl -s "http://127.0.0.1:$port/metrics" > play-metrics.txt
id=$(python3 -c 'import json,sys; s={x["name"]: x for x in json.load(open(sys.argv[1]))["streams"]}
print(" ".join(str(v["id"]) for v in s["live/play"]["viewers"] if v["protocol"] == "srt"))' play-streams.json)
grep -q 'flvpack_viewers{protocol="srt"} 1' play-metrics.txt ||
  fail "/metrics without the SRT receiver: $(grep 'flvpack_viewers' play-metrics.txt)"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer api-token-of-the-srt-test" \
  "http://127.0.0.1:$port/api/close?viewer=$id")
wait_for open.log "(live/play): stopped playing: closed by the control API" 5 &&
  [ -n "$id" ] && [ "$code" = 200 ] ||
  fail "the SRT receiver: listed as [$id], the API answered $code: $(grep 'live/play' open.log | tail -2)"
echo "ok   an SRT receiver: viewer $id of live/play in /streams and /metrics, closed by the control API"

# MP3 audio, which MPEG-TS carries (HLS leaves it out).
"${ff[@]}" -i src.ts -c:v copy -c:a libmp3lame -b:a 64k -f mpegts mp3.ts
"${ff[@]}" -re -i mp3.ts -c copy -f mpegts "$(srt_url "$srt" "#!::r=live/mp3,m=publish")" \
  2> mp3-pub.log &
started+=($!)
wait_for open.log "live/mp3: published over SRT" 15 || fail "live/mp3 not published"
sleep 1
ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
  "$(srt_url "$srt" "request:live/mp3")" > mp3-codecs.txt 2> mp3-codecs.err
[ "$(grep . mp3-codecs.txt | sort -u | tr '\n' ' ')" = "h264 mp3 " ] ||
  fail "MP3 over SRT: $(cat mp3-codecs.txt mp3-codecs.err)"
echo "ok   codecs over SRT: $(grep . codecs.txt | sort -u | tr '\n' ' ')and $(grep . mp3-codecs.txt | sort -u | tr '\n' ' ')"
wait_for open.log "(live/play): stopped playing: the receiver closed" 10 ||
  fail "a receiver's end not said: $(grep 'live/play' open.log | tail -3)"
verdict "the backend asked of each SRT receiver and told of its end" backend.jsonl <<'PY'
import json, sys
events = [json.loads(l)["event"] for l in open(sys.argv[1]) if l.strip()]
asked = [e for e in events if e["event"] == "play" and e["protocol"] == "srt"]
told = [e for e in events if e["event"] == "stop" and e["protocol"] == "srt"]
if len(asked) < 4 or not told or not all(e.get("bytes", 0) > 0 for e in told):
    print(f"asked {len(asked)}, told {[(e['name'], e.get('bytes')) for e in told]}"); sys.exit(1)
print(f"asked {len(asked)} times, told of {len(told)} ends, {told[0]['bytes']} bytes the first")
PY

# Refused receivers: of no stream, and of a stream MPEG-TS does not carry
# (AV1); each said in the log, and to the receiver by SRT's code (1404,
# 1415).
srt-live-transmit -q -t 5 "srt://127.0.0.1:$srt?streamid=request:live/nope" file://con \
  > nope.ts 2> nope.err && [ -s nope.ts ] && fail "a receiver of no stream was given bytes"
wait_for open.log "play live/nope refused: no such stream" 5 || fail "no refusal of live/nope"
srt-live-transmit -q -t 5 "srt://127.0.0.1:$srt?streamid=request:av1" file://con \
  > av1.ts 2> av1.err && [ -s av1.ts ] && fail "a receiver of AV1 was given bytes"
wait_for open.log "play av1 refused: MPEG-TS carries H.264 and HEVC video here, not AV1" 5 ||
  fail "no refusal of AV1 over TS: $(grep av1 open.log | tail -2)"
echo "ok   refused receivers: of no stream, of AV1 (not in TS); each with a line"

# --- A caller that comes back within the grace -----------------------------
# A viewer throughout: the stream's timeline goes on across the caller's
# restart (frames keep their 40 ms pace, no time goes back).
wait "$ffmpeg_pub"
wait_for open.log "srt .* (live/cam): closed" 10 || fail "live/cam's caller did not end"
grep "(live/cam): closed" open.log | grep -q "RTT .* ms, [0-9]* packets" ||
  fail "the caller's end without its link's figures: $(grep '(live/cam): closed' open.log)"
verdict "the backend asked and told, protocol srt" backend.jsonl <<'PY'
import json, sys
events = [json.loads(l)["event"] for l in open(sys.argv[1]) if l.strip()]
asked = [e for e in events if e["event"] == "publish" and e["protocol"] == "srt"]
told = [e for e in events if e["event"] == "unpublish" and e["protocol"] == "srt"]
names = sorted(e["app"] + "/" + e["name"] for e in asked)
if len(asked) < 3 or not any(e["name"] == "cam" for e in told):
    print(f"asked {names}, told {[e['name'] for e in told]}"); sys.exit(1)
print(f"asked of {', '.join(names)}; told of live/cam's end (\"video\": \"{told[0].get('video')}\")")
PY
publish "$srt" "#!::r=live/back,m=publish"
first=$publisher
wait_for open.log "live/back: published over SRT" 15 || fail "live/back not published"
ffprobe -v error -rw_timeout 10000000 -select_streams v -show_entries packet=dts_time \
  -of default=nw=1:nk=1 "http://127.0.0.1:$port/live/back.flv" > back.frames 2> back.err &
viewer=$!
started+=($viewer)
sleep 3
kill "$first"
sleep 1
publish "$srt" "#!::r=live/back,m=publish"
wait_for open.log "live/back: published again over SRT" 15 || fail "live/back did not come back"
sleep 4
kill "$publisher"
wait_for open.log "live/back: publisher gone" 15 || fail "live/back did not end after its grace"
wait "$viewer"
verdict "a caller back within the grace: one timeline for a viewer throughout" back.frames <<'PY'
import sys
t = [float(x) for x in open(sys.argv[1]).read().split() if x != "N/A"]
back = sum(1 for a, b in zip(t, t[1:]) if b < a)
if len(t) < 100 or back:
    print(f"{len(t)} frames, {back} times back"); sys.exit(1)
print(f"{len(t)} frames over {t[-1] - t[0]:.1f} s, no time back")
PY

# A TS whose 33-bit clock (90 kHz) wraps 5.7 s in: the viewer's frames go
# on 40 ms apart across it.
"${ff[@]}" -i src.ts -c copy -output_ts_offset 95438 -f mpegts wrap.ts
"${ff[@]}" -re -i wrap.ts -c copy -f mpegts "$(srt_url "$srt" "#!::r=live/wrap,m=publish")" 2> wrap-pub.log &
started+=($!)
wait_for open.log "live/wrap: published over SRT" 15 || fail "live/wrap not published"
frames "http://127.0.0.1:$port/live/wrap.flv" 10 "a TS clock that wraps its 33 bits" 240

# HEVC over SRT (MPEG-TS, Annex B): enhanced FLV out, read by FFmpeg 8.1
# (node-av; Debian's FFmpeg 5.1 reads no HEVC in FLV).
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 15 -c:v libx265 -x265-params log-level=error -g 25 -pix_fmt yuv420p -c:a aac -f mpegts hevc.ts
"${ff[@]}" -re -i hevc.ts -c copy -f mpegts "$(srt_url "$srt" "#!::r=live/hevc,m=publish")" 2> hevc-pub.log &
started+=($!)
wait_for open.log "live/hevc: published over SRT" 15 || fail "live/hevc not published"
(cd "$players/browser" && node enhanced.mjs read "http://127.0.0.1:$port/live/hevc.flv" 5) > hevc.json 2> hevc.err
verdict "HEVC over SRT, played as enhanced FLV (FFmpeg 8.1)" hevc.json <<'PY'
import json, sys
lines = open(sys.argv[1]).read().strip().splitlines()
r = json.loads(lines[-1]) if lines else None
if not r or r["video"] != "hevc" or r["videoFrames"] < 100 or r["errors"] or not r["firstKey"]:
    print(r); sys.exit(1)
print(f"{r['videoFrames']} HEVC pictures and {r['audioFrames']} AAC frames decoded from a key frame")
PY
"${ff[@]}" -i hevc.ts -map 0:v -autoscale 0 -f framemd5 hevc.md5
decoded hevc-srt "$(srt_url "$srt" "request:live/hevc")" 3 60 hevc.md5
stop_server open.log

# --- Keys --------------------------------------------------------------------
printf 's3cretkey42\n' > publish.key
secret=play-secret-of-the-test
serve keyed.log --srt "127.0.0.1:$srt" --publish-key-file publish.key --play-secret "$secret" ||
  finish "SRT tests"
"${ff[@]}" -t 1 -i src.ts -c copy -f mpegts "$(srt_url "$srt" "#!::r=live/k,m=publish,s=wrongkey99")" \
  2> wrong.log && fail "a wrong key was taken"
"${ff[@]}" -t 1 -i src.ts -c copy -f mpegts "$(srt_url "$srt" "#!::r=live/k,m=publish")" 2> none.log &&
  fail "no key was taken"
publish "$srt" "#!::r=live/k,m=publish,s=s3cretkey42"
keyed=$publisher
publish "$srt" "#!::r=live/k2?key=s3cretkey42,m=publish"
keyed2=$publisher
wait_for keyed.log "live/k: published over SRT" 15 || fail "s=KEY refused: $(tail -3 keyed.log)"
wait_for keyed.log "live/k2: published over SRT" 15 || fail "r=...?key=KEY refused: $(tail -3 keyed.log)"
[ "$(grep -c "refused" keyed.log)" -ge 2 ] || fail "the wrong and missing keys were not said"
grep -q "s3cretkey42" keyed.log && fail "the key reached the log"
echo "ok   the key: in s= and in r=...?key=, wrong and missing ones refused"
# Receivers with the play token of the stream's HTTP-FLV URL, in r= (the
# stream id as FFmpeg's option srt_streamid: its URL would split it at
# '&'); none or a
# wrong one refused (1401).
expires=$(($(date +%s) + 300))
token=$(python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.sha256).hexdigest())' \
  "$secret" "/live/k.flv?expires=$expires")
sleep 1
decode_with=(-srt_streamid "#!::r=live/k?expires=$expires&token=$token,m=request")
decoded token-srt "srt://127.0.0.1:$srt?latency=120000" 2 40
decode_with=()
srt-live-transmit -q -t 5 "srt://127.0.0.1:$srt?streamid=request:live/k" file://con \
  > untoken.ts 2> untoken.err && [ -s untoken.ts ] && fail "a receiver without a token was given bytes"
# (Every hex digit of the good token changed: never the good one.)
wrong=$(echo "$token" | tr '0-9a-f' '1-9a-f0')
ffprobe -v error -srt_streamid "#!::r=live/k?expires=$expires&token=$wrong,m=request" \
  "srt://127.0.0.1:$srt" > badtoken.err 2>&1 && fail "a wrong token was taken"
wait_for keyed.log "play live/k refused: no good play token" 5 || fail "no refusal without a token"
[ "$(grep -c "play live/k refused: no good play token" keyed.log)" -ge 2 ] ||
  fail "the missing and the wrong token not both refused: $(grep 'play live/k' keyed.log)"
echo "ok   play tokens over SRT: the HTTP-FLV URL's token plays, none and a wrong one refused"
kill "$keyed" "$keyed2"
stop_server keyed.log

# --- The passphrase ---------------------------------------------------------
printf 'passphrase-of-28-characters\n' > srt.pass
serve crypt.log --srt "127.0.0.1:$srt" --srt-passphrase-file srt.pass || finish "SRT tests"
"${ff[@]}" -t 1 -i src.ts -c copy -f mpegts \
  "$(srt_url "$srt" "#!::r=live/c,m=publish" "&passphrase=not-the-passphrase")" 2> badpass.log &&
  fail "a wrong passphrase was taken"
"${ff[@]}" -t 1 -i src.ts -c copy -f mpegts "$(srt_url "$srt" "#!::r=live/c,m=publish")" 2> nopass.log &&
  fail "no passphrase was taken"
publish "$srt" "#!::r=live/c,m=publish" "&passphrase=passphrase-of-28-characters&pbkeylen=16"
wait_for crypt.log "live/c: published over SRT" 15 || fail "the right passphrase was refused"
sleep 2
frames "http://127.0.0.1:$port/live/c.flv" 3 "an encrypted caller (AES-128)" 60
kill "$publisher"
stop_server crypt.log
printf 'short\n' > short.pass
if "$flvpack" serve --listen "127.0.0.1:$(free_port)" --srt "127.0.0.1:$srt" \
    --srt-passphrase-file short.pass 2> short.log; then
  fail "a passphrase of 5 characters was taken"
fi
grep -q "10 to 79 characters" short.log || fail "short passphrase: $(cat short.log)"
echo "ok   the passphrase: right taken, wrong and none refused, one too short refused at start"

finish "SRT tests"
