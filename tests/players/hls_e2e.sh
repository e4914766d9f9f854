#!/usr/bin/env bash
# hls_e2e.sh FLVPACK WORKDIR
#
# Every stream of `flvpack serve` as HLS and Low-Latency HLS, read by
# clients nobody here wrote: hls-parser (strict: RFC 8216bis and its LL-HLS
# rules) on every playlist form, mp4box on the init section and segments,
# FFmpeg and GStreamer's hlsdemux2 as players of plain HLS (they ignore the
# LL tags) decoding every frame, hls.js in Chromium in its low-latency
# mode, curl for keep-alive, caching headers and blocking requests. Then a
# published stream whose encoder comes back within the grace, a signed
# stream, an MP3 stream, plain HLS, and --hls off.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
trap stop_started EXIT
browser="$players/browser"

test_source src.mp4 20 -bf 2
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 10 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -pix_fmt yuv420p \
  -c:a libmp3lame -b:a 64k -f flv mp3.flv

# media_of URL: the URL of the media playlist a multivariant playlist
# points at (relative to it).
media_of() {
  local uri
  uri=$(curl -sf "$1" | tail -1)
  local dir=${1%%\?*}
  echo "${dir%/*}/$uri"
}

# frames_continuous URL SECONDS NAME: FFmpeg (a player of plain HLS) reads
# SECONDS of the stream; every video frame 40 ms after the one before, the
# audio decoded too.
frames_continuous() {
  local url=$1 seconds=$2 name=$3
  if ! ffprobe -v error -rw_timeout 10000000 -read_intervals "%+$seconds" -select_streams v \
      -show_entries frame=pts_time -of default=nw=1:nk=1 "$url" > "$name.frames" 2> "$name.ffprobe"; then
    fail "$name: ffprobe: $(tail -3 "$name.ffprobe")"
    return
  fi
  verdict "$name" "$name.frames" "$seconds" <<'PY'
import sys
t = [float(x) for x in open(sys.argv[1]).read().split()]
seconds = float(sys.argv[2])
gaps = [round(b - a, 3) for a, b in zip(t, t[1:])]
bad = [g for g in gaps if abs(g - 0.04) > 0.0015]
if len(t) < 25 * (seconds - 1) or bad:
    print(f"{len(t)} frames in {seconds} s, gaps not of one frame: {bad[:5]}")
    sys.exit(1)
print(f"FFmpeg decoded {len(t)} frames, each 40 ms after the last")
PY
}

# --- A stream of the command line: every client ------------------------
serve cmd.log --loop cam=src.mp4 || exit 1
url="http://127.0.0.1:$port/cam.m3u8"
if node "$browser/hls_check.mjs" "$url" > first.json 2> first.err; then
  verdict "first playlists" first.json <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
checks = [(r["codecs"] == "avc1.64000d,mp4a.40.2", f"codecs {r['codecs']}"),
          (r["resolution"] == {"width": 320, "height": 240}, f"resolution {r['resolution']}"),
          (r["partTarget"] == 0.201, f"part target {r['partTarget']}"),
          (r["mediaType"] == "application/vnd.apple.mpegurl", r["mediaType"]),
          (r["initType"] == "video/mp4", r["initType"]),
          (r["tracks"] == ["avc1.64000d", "mp4a.40.2"], f"mp4box: {r['tracks']}"),
          (r["farStatus"] == 400, f"a part far ahead: {r['farStatus']}"),
          (r["hintStatus"] == 200, f"the preload hint's part: {r['hintStatus']}"),
          ("immutable" in r["partCache"], r["partCache"])]
bad = [why for ok, why in checks if not ok]
print("; ".join(bad) if bad else
      f"hls-parser (strict) takes them; mp4box {r['tracks']}; blocking reload held "
      f"{r['blockedMs']} ms, the preload hint's part {r['hintMs']} ms")
sys.exit(1 if bad else 0)
PY
else
  fail "first playlists: $(cat first.json first.err | tail -3)"
fi

media=$(media_of "$url")
base=${media%/media.m3u8}
# Keep-alive: curl asks for the init section twice on one connection, the
# second time with the ETag it got: 304.
etag=$(curl -sfI "$base/init0.mp4" | tr -d '\r' | sed -n 's/^ETag: //p')
curl -sv "$base/init0.mp4" -o /dev/null --next -H "If-None-Match: $etag" "$base/init0.mp4" \
  -o /dev/null 2> keepalive.txt
reused=$(grep -c "Re-using existing connection" keepalive.txt)
codes=$(grep -o "< HTTP/1.1 [0-9]*" keepalive.txt | awk '{print $3}' | tr '\n' ' ')
if [ "$reused" = 1 ] && [ "$codes" = "200 304 " ]; then
  echo "ok   keep-alive: two requests on one connection, the second 304 by its ETag"
else
  fail "keep-alive: reused $reused, statuses $codes"
fi

# gzip for the clients that take it: the same playlist, smaller.
plain_len=$(curl -s "$media" | wc -c)
zipped=$(curl -s -D gzip.head -H "Accept-Encoding: gzip" "$media" | wc -c)
if grep -qi "^Content-Encoding: gzip" gzip.head && [ "$zipped" -lt "$plain_len" ] &&
    curl -s --compressed "$media" | grep -q "^#EXT-X-PART-INF"; then
  echo "ok   gzip: the media playlist $plain_len bytes, $zipped gzipped"
else
  fail "gzip: $plain_len plain, $zipped asked gzipped: $(cat gzip.head)"
fi

frames_continuous "$url" 6 "FFmpeg"
# GStreamer's hlsdemux2: 150 pictures decoded.
if timeout 30 gst-launch-1.0 -q uridecodebin3 uri="$url" caps=video/x-raw \
    ! fakesink num-buffers=150 > gst.out 2>&1; then
  echo "ok   GStreamer hlsdemux2: 150 pictures decoded"
else
  fail "GStreamer hlsdemux2: $(tail -3 gst.out)"
fi

mkdir -p www
cp "$browser/hls/index.html" "$browser/node_modules/hls.js/dist/hls.min.js" www/
www=$(free_port)
(cd www && exec python3 -m http.server "$www" --bind 127.0.0.1) > www.log 2>&1 &
page_server=$!
started+=("$page_server")
wait_listening "$www" 10 || fail "the page's server did not start"
node "$browser/hls_live.mjs" "http://127.0.0.1:$www/index.html?src=$url&ll=1" 8 > hlsjs.json
verdict "hls.js" hlsjs.json <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
checks = [(r["started"], "did not start"), (not r["errors"], f"errors {r['errors']}"),
          (r["decoded"] >= 150, f"{r['decoded']} frames in 8 s"),
          (r["parts"] >= 20, f"{r['parts']} parts loaded")]
bad = [why for ok, why in checks if not ok]
print("; ".join(bad) if bad else
      f"low-latency mode: {r['decoded']} frames in 8 s from {r['parts']} parts, "
      f"{r['latencyMedian']:.2f} s behind the live edge (at most {r['latencyMax']:.2f})")
sys.exit(1 if bad else 0)
PY
node "$browser/page_hls.mjs" "http://127.0.0.1:$port" cam || fail "the page over HLS"
signal_own -TERM "$page_server"
wait "$page_server" 2> /dev/null

# The window full: a delta update skips what is older than 6 target
# durations, and hls-parser still takes it.
for _ in $(seq 100); do
  [ "$(curl -sf "$media" | grep -c '^seg')" -ge 7 ] && break
  sleep 0.2
done
if node "$browser/hls_check.mjs" "$url" > full.json 2> full.err; then
  verdict "delta update" full.json <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
ok = r["segments"] == 8 and r["skipped"] and r["skipped"] >= 1
print(f"{r['segments']} segments listed, {r['skipped']} skipped" if ok else json.dumps(r))
sys.exit(0 if ok else 1)
PY
else
  fail "delta update: $(cat full.json full.err | tail -3)"
fi

# --- Behind a cache: nginx's proxy_cache with proxy_cache_lock ----------
# 40 pollers at the live edge through one nginx: each part, and each
# blocking playlist request, reaches the origin once.
cache=$(free_port)
mkdir -p edge/t edge/cache
cat > edge/nginx.conf <<CONF
worker_processes 1; daemon off; master_process off; error_log stderr warn; pid $PWD/edge/nginx.pid;
events { worker_connections 1024; }
http {
  client_body_temp_path $PWD/edge/t/b; proxy_temp_path $PWD/edge/t/p; fastcgi_temp_path $PWD/edge/t/f;
  uwsgi_temp_path $PWD/edge/t/u; scgi_temp_path $PWD/edge/t/s;
  log_format cache '\$upstream_cache_status \$request_uri';
  access_log $PWD/edge/access.log cache;
$(sed -n '/# serve-hls-cache-begin/,/# serve-hls-cache-end/p' "$players/../../docs/serve.md" |
    sed "s|/var/cache/nginx/hls|$PWD/edge/cache|; s|127.0.0.1:8080|127.0.0.1:$port|; s|listen 80|listen 127.0.0.1:$cache|")
}
CONF
nginx -p "$PWD/edge" -c "$PWD/edge/nginx.conf" 2> edge.log &
started+=($!)
wait_listening "$cache" 10 || fail "nginx did not start: $(tail -3 edge.log)"
node "$browser/hls_pollers.mjs" "http://127.0.0.1:$cache/cam.m3u8" 40 6 > pollers.json
verdict "behind nginx's cache" pollers.json edge/access.log <<'PY'
import collections, json, re, sys
r = json.load(open(sys.argv[1]))
origin = collections.Counter()
for line in open(sys.argv[2]):
    status, uri = line.split(" ", 1)
    uri = uri.strip()
    if status in ("MISS", "EXPIRED", "-", "BYPASS") and ("part" in uri or "_HLS_msn" in uri):
        origin[re.sub(r"\?$", "", uri)] += 1
parts = [n for u, n in origin.items() if re.search(r"/part\d+\.\d+\.m4s", u)]
blocking = [n for u, n in origin.items() if "_HLS_msn" in u]
checks = [(not r["errors"], f"errors {r['errors']}"), (r["mismatches"] == 0, "different bytes"),
          (r["partsLeast"] >= 15, f"a poller got {r['partsLeast']} parts in 6 s"),
          (parts and max(parts) == 1, f"parts fetched from the origin {sorted(parts)[-5:]} times"),
          (blocking and max(blocking) == 1, f"blocking requests to the origin {sorted(blocking)[-5:]}")]
bad = [why for ok, why in checks if not ok]
print("; ".join(bad) if bad else
      f"{r['pollers']} pollers, {r['partsInAll']} parts and {r['requests']} requests in all; "
      f"the origin asked once per part ({len(parts)} parts) and per blocking request "
      f"({len(blocking)})")
sys.exit(1 if bad else 0)
PY
curl -sf "http://127.0.0.1:$port/streams" > streams.json
curl -sf "http://127.0.0.1:$port/metrics" > metrics.txt
verdict "/streams and /metrics" streams.json metrics.txt <<'PY'
import json, re, sys
s = [x for x in json.load(open(sys.argv[1]))["streams"] if x["name"] == "cam"][0]["hls"]
m = open(sys.argv[2]).read()
requests = re.search(r'^flvpack_stream_hls_requests_total\{stream="cam"\} (\d+)$', m, re.M)
viewers = re.search(r'^flvpack_viewers\{protocol="hls"\} (\d+)$', m, re.M)
ok = s["viewers"] == 1 and s["requests"] >= 100 and requests and int(requests.group(1)) >= 100 \
    and viewers and viewers.group(1) == "1"
print(f"HLS players seen lately {s['viewers']} (one address: loopback), {s['requests']} requests"
      if ok else f"{s}; {requests and requests.group(0)}; {viewers and viewers.group(0)}")
sys.exit(0 if ok else 1)
PY
stop_server cmd.log

# --- A published stream whose encoder comes back within the grace ------
serve_ingest pub.log || exit 1
publish() {
  "${ff[@]}" -re -stream_loop -1 -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/cam" \
    2> /dev/null &
  publisher=$!
  started+=("$publisher")
}
publish
wait_for pub.log "live/cam: published" 10 || fail "not published: $(tail -3 pub.log)"
url="http://127.0.0.1:$port/live/cam.m3u8"
media=$(media_of "$url")
sleep 3
curl -sf "$media" > before.m3u8
kill -KILL "$publisher"
wait "$publisher" 2> /dev/null
sleep 2
publish
wait_for pub.log "live/cam: published again" 10 || fail "not published again"
sleep 4
curl -sf "$media" > after.m3u8
node -e '
  const HLS = require(process.argv[1]);
  HLS.setOptions({ strictMode: true });
  const fs = require("fs");
  for (const f of process.argv.slice(2)) HLS.parse(fs.readFileSync(f, "utf8"));
' "$browser/node_modules/hls-parser" before.m3u8 after.m3u8 2> strict.err ||
  fail "a comeback: hls-parser (strict): $(tail -2 strict.err)"
verdict "a comeback" before.m3u8 after.m3u8 <<'PY'
import re, sys
def seqs(f):
    return [int(n) for n in re.findall(r"^seg(\d+)\.m4s", open(f).read(), re.M)]
b, a = seqs(sys.argv[1]), seqs(sys.argv[2])
text = open(sys.argv[2]).read()
ok = b and a and a[-1] > b[-1] and "DISCONTINUITY" not in text and \
     all(y == x + 1 for x, y in zip(a, a[1:]))
print(f"media sequence {b[-1]} before, {a[-1]} after, no discontinuity" if ok else
      f"before {b}, after {a}: {text}")
sys.exit(0 if ok else 1)
PY
kill -KILL "$publisher"
wait "$publisher" 2> /dev/null
stop_server pub.log

# --- A signed stream ----------------------------------------------------
secret=0123456789abcdef0123
serve signed.log --play-secret "$secret" --loop cam=src.mp4 || exit 1
expires=$(($(date +%s) + 600))
token=$(python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.sha256).hexdigest())' \
  "$secret" "/cam.flv?expires=$expires")
signed="http://127.0.0.1:$port/cam.m3u8?expires=$expires&token=$token"
unsigned_status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/cam.m3u8")
media=$(media_of "$signed")
bare_status=$(curl -s -o /dev/null -w '%{http_code}' "${media%%\?*}")
if [ "$unsigned_status" = 403 ] && [ "$bare_status" = 403 ] && [[ $media == *"?hs="* ]]; then
  echo "ok   signed: 403 without the token, and for the media playlist without its signature"
else
  fail "signed: $unsigned_status without the token, $bare_status unsigned media ($media)"
fi
frames_continuous "$signed" 4 "signed (FFmpeg)"
stop_server signed.log

# --- MP3 audio, plain HLS, and none ------------------------------------
serve mp3.log --hls-part 0 --loop cam=mp3.flv || exit 1
url="http://127.0.0.1:$port/cam.m3u8"
if node "$browser/hls_check.mjs" "$url" --plain > plain.json 2> plain.err; then
  verdict "plain HLS of MP3" plain.json mp3.log <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
said = "HLS carries the video alone" in open(sys.argv[2]).read()
ok = r["tracks"] == ["avc1.64000d"] and r.get("partTarget") is None and said
print("video alone, said in the log; no parts" if ok else f"{json.dumps(r)}; said {said}")
sys.exit(0 if ok else 1)
PY
else
  fail "plain HLS of MP3: $(cat plain.json plain.err | tail -3)"
fi
frames_continuous "$url" 4 "plain (FFmpeg)"
stop_server mp3.log

# --- The backend asked once per player, not per part; over HTTPS ------
backend=$(free_port)
python3 "$players/hook_backend.py" "$backend" backend.jsonl 2> backend.err &
started+=($!)
wait_listening "$backend" 10 || fail "the backend did not start"
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2> /dev/null
https=$(free_port)
serve asked.log --on-play "http://127.0.0.1:$backend/allow" --tls-cert cert.pem --tls-key key.pem \
  --https "127.0.0.1:$https" --loop cam=src.mp4 || exit 1
wait_for asked.log "https://" 10 || fail "no HTTPS listener: $(tail -2 asked.log)"
# A player's start over HTTPS on one connection (the multivariant
# playlist, the media playlist, its last five parts): one question to the
# backend each time the multivariant playlist is asked for (here twice).
secure="https://127.0.0.1:$https/cam.m3u8"
media=$(curl -sf --cacert cert.pem "$secure" | tail -1)
mbase="https://127.0.0.1:$https/${media%/media.m3u8}"
args=(-o /dev/null "$secure" -o /dev/null "$mbase/media.m3u8")
for part in $(curl -sf --cacert cert.pem "$mbase/media.m3u8" | sed -n 's/.*URI="\(part[^"]*\)".*/\1/p' | tail -5); do
  args+=(-o /dev/null "$mbase/$part")
done
curl -sv --cacert cert.pem "${args[@]}" 2> tls-keepalive.txt
codes=$(grep -o "< HTTP/1.1 [0-9]*" tls-keepalive.txt | awk '{print $3}' | sort | uniq -c | tr -s ' ')
reused=$(grep -c "Re-using existing connection" tls-keepalive.txt)
plays=$(python3 -c 'import json,sys; print(sum(1 for l in open(sys.argv[1]) if json.loads(l).get("path") == "/allow"))' backend.jsonl)
if [ "$reused" -ge 5 ] && [ "$plays" = 2 ]; then
  echo "ok   HTTPS keep-alive: $((reused + 1)) requests on one connection ($codes); --on-play asked once per multivariant playlist ($plays), never per part"
else
  fail "HTTPS and --on-play: reused $reused, statuses $codes, the backend asked $plays times: $(tail -3 backend.jsonl)"
fi
stop_server asked.log

serve off.log --hls off --loop cam=src.mp4 || exit 1
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/cam.m3u8")
[ "$status" = 404 ] && echo "ok   --hls off: 404" || fail "--hls off: $status"
stop_server off.log

finish "HLS checks"
