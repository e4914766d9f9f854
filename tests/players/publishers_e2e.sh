#!/usr/bin/env bash
# publishers_e2e.sh FLVPACK WORKDIR
#
# What publishers do to serve over its life, with FFmpeg and hostile RTMP
# clients on loopback:
# - publications that end are freed: 20 of a one-GOP file (10 names, then
#   the same 10 again) leave the server's memory where one left it;
# - what a client sends cannot write the log: names that forge lines, hold
#   ESC or NUL, or are 60 000 bytes long; wrong keys, one after another
#   (each refusal later than the one before) and a flood of them: a few
#   lines a minute, escaped and short;
# - a server stopped for 11 s (kill -STOP) keeps its publisher;
# - idle HTTP clients at --max-connections do not keep a publisher out,
#   and one RTMP connection over --max-publishers gets
#   NetConnection.Connect.Rejected after the handshake;
# - FFmpeg's tee muxer, whose AVC sequence header holds no SPS/PPS, is
#   taken: its parameter sets come in band.
# Every server is stopped with Ctrl-C and must exit 0.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
attempts=(python3 "$players/rtmp_attempts.py")

trap stop_started EXIT


rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }

# listed: the number of streams /streams lists.
listed() {
  curl -s "http://127.0.0.1:$port/streams" | python3 -c 'import json, sys
print(len(json.load(sys.stdin)["streams"]))'
}

# One GOP of 12 s at 9 Mbit/s (about 7 MB, all of it in the GOP cache), and
# an ordinary 12 s source with a key frame a second.
"${ff[@]}" -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 12 \
  -c:v libx264 -preset ultrafast -g 1000 -b:v 9M -maxrate 9M -bufsize 2M -pix_fmt yuv420p \
  -c:a aac big.mp4
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 12 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac src.mp4

# --- Ended publications freed.
serve_ingest memory.log --publish-grace 1
publish_big() { "${ff[@]}" -i big.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/$1" 2>> memory-pub.log; }
publish_big warmup
sleep 3
base=$(rss_kib)
for round in 1 2; do
  for i in $(seq 1 10); do publish_big "s$i"; done
  sleep 3  # past the grace: the same names again are mostly new streams
done
# A viewer that holds an ended stream until it has read it to its end.
publish_big held &
started+=($!)
sleep 1
timeout -k 3 30 "${ff[@]}" -i "http://127.0.0.1:$port/live/held.flv" -f null - 2> held-view.err
sleep 3
after=$(rss_kib)
streams=$(listed)
# A name published again within its grace goes on as the same stream, so
# 12 streams at least (11 names and the warm-up) ended for 22 publications.
ended=$(grep -c "publisher gone; stream ended" memory.log)
published=$(grep -c ": published\( again\)\?$" memory.log)
grew=$(( (after - base) / 1024 ))
echo "  memory: ${base} KiB after one publication, ${after} KiB after 21 more ($published published, $ended streams ended, $streams listed)"
[ "$streams" = 0 ] || fail "memory: $streams streams still listed"
[ "$published" = 22 ] || fail "memory: $published publications, not 22"
[ "$ended" -ge 12 ] && [ "$ended" -le 22 ] || fail "memory: $ended streams ended for 22 publications"
if [ -z "${FLVPACK_SANITIZED:-}" ]; then
  # Each publication held 7 MB of GOP; kept, 21 of them would be 150 MB.
  [ "$grew" -le 12 ] && echo "ok   memory: +$grew MiB after 21 publications of a 7 MB GOP" ||
    fail "memory: the server grew by $grew MiB after 21 ended publications"
fi
stop_server memory.log

# --- What clients send, in the log.
serve_ingest names.log --publish-key "right-key-1234"
before=$(wc -c < names.log)
if out=$("${attempts[@]}" names "$rtmp" 50); then echo "ok   names: $out"; else fail "names: $out"; fi
bytes=$(( $(wc -c < names.log) - before ))
lines=$(grep -c "refused" names.log)
echo "  names: $bytes bytes, $lines lines of the log for 200 attempts"
[ "$lines" -le 6 ] || fail "names: $lines refusal lines for 200 attempts"
[ "$bytes" -le 2000 ] || fail "names: $bytes bytes of log for 200 attempts"
grep -q "^[0-9:]* flvpack: FORGED" names.log && fail "names: a forged line: $(grep FORGED names.log)"
LC_ALL=C grep -q $'\x1b' names.log && fail "names: an ESC byte in the log"
[ "$(tr -d '\000' < names.log | wc -c)" = "$(wc -c < names.log)" ] || fail "names: a NUL byte in the log"
grep -q 'cam\\x0d\\x0a23:59:59' names.log || fail "names: no escaped CR LF: $(grep -m2 refused names.log)"
grep -q "nnnn... (60005 bytes)" names.log || fail "names: the long name not cut"

# Wrong keys from one address: each refusal later than the one before.
if took=$("${attempts[@]}" wrong-key "$rtmp" cam wrong-key-99 4); then
  echo "  wrong keys, one after another: refused after $took ms"
  read -r -a ms <<< "$took"
  [ "${ms[1]}" -ge 450 ] && [ "${ms[2]}" -ge 950 ] && [ "${ms[3]}" -ge 1950 ] ||
    fail "wrong keys: refusals after $took ms, not 0, 500, 1000, 2000 at least"
else
  fail "wrong keys: $took"
fi
before=$(grep -c "wrong or missing stream key" names.log)
if out=$("${attempts[@]}" flood "$rtmp" cam 100); then echo "  flood: $out"; else fail "flood: $out"; fi
keylines=$(grep -c "wrong or missing stream key" names.log)
echo "  wrong-key lines: $keylines for 104 attempts"
[ "$keylines" -le 5 ] || fail "wrong keys: $keylines lines for 104 attempts"
grep -q "right-key-1234\|wrong-key-99" names.log && fail "names: a key in the log"
stop_server names.log

# --- A server stopped for 11 s keeps its publisher.
serve_ingest stall.log
"${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/stall" 2> stall-pub.log &
publisher=$!
started+=("$publisher")
wait_for stall.log "live/stall: published" 10 || fail "stall: not published: $(tail -3 stall.log)"
timeout -k 3 40 "${ff[@]}" -i "http://127.0.0.1:$port/live/stall.flv" -f null - 2> stall-view.err &
viewer=$!
started+=("$viewer")
sleep 2
kill -STOP "$server"
sleep 11
kill -CONT "$server"
if wait "$publisher"; then
  echo "ok   stall: FFmpeg published to its end across 11 s of a stopped server"
else
  fail "stall: the publisher failed: $(tail -3 stall-pub.log)"
fi
grep -q "sent nothing" stall.log && fail "stall: $(grep 'sent nothing' stall.log)"
grep -q "published again" stall.log && fail "stall: the publisher reconnected"
wait "$viewer" 2>/dev/null
stop_server stall.log

# --- Publisher slots: idle HTTP clients at --max-connections, then one
# RTMP connection over --max-publishers.
serve_ingest slots.log --max-connections 5 --max-publishers 1
exec {idle1}<>/dev/tcp/127.0.0.1/$port
exec {idle2}<>/dev/tcp/127.0.0.1/$port
exec {idle3}<>/dev/tcp/127.0.0.1/$port
exec {idle4}<>/dev/tcp/127.0.0.1/$port
exec {idle5}<>/dev/tcp/127.0.0.1/$port
sleep 0.5
"${ff[@]}" -re -i src.mp4 -t 6 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/slot" 2> slot-pub.log &
publisher=$!
started+=("$publisher")
if wait_for slots.log "live/slot: published" 10; then
  echo "ok   slots: published with 5 idle HTTP clients at --max-connections 5"
else
  fail "slots: not published beside idle HTTP clients: $(tail -3 slots.log)"
fi
if out=$("${attempts[@]}" cap "$rtmp"); then echo "ok   slots: $out"; else fail "slots: $out"; fi
exec {idle1}>&- {idle2}>&- {idle3}>&- {idle4}>&- {idle5}>&-
wait "$publisher" || fail "slots: the publisher failed: $(tail -3 slot-pub.log)"
stop_server slots.log

# --- FFmpeg's tee muxer: an AVC sequence header without SPS/PPS.
serve_ingest tee.log
"${ff[@]}" -re -f lavfi -i testsrc2=size=320x240:rate=25 -t 8 -c:v libx264 -preset veryfast -g 25 \
  -pix_fmt yuv420p -map 0 -f tee "[f=flv]rtmp://127.0.0.1:$rtmp/live/tee" 2> tee-pub.log &
publisher=$!
started+=("$publisher")
if wait_for tee.log "live/tee: published" 10; then
  timeout -k 3 30 "${ff[@]}" -i "http://127.0.0.1:$port/live/tee.flv" -t 3 -f framemd5 tee.md5 \
    2> tee-view.err
  frames=$(grep -vc '^#' tee.md5 2>/dev/null || echo 0)
  [ "$frames" -ge 50 ] && [ ! -s tee-view.err ] && echo "ok   tee: $frames frames decoded" ||
    fail "tee: $frames frames decoded: $(head -3 tee-view.err)"
else
  fail "tee: not published: $(tail -3 tee.log)"
fi
grep -q "holds no SPS/PPS" tee.log || fail "tee: no warning about the sequence header"
[ "$(grep -c "holds no SPS/PPS" tee.log)" = 1 ] || fail "tee: more than one warning"
wait "$publisher" || fail "tee: the publisher failed: $(tail -3 tee-pub.log)"
stop_server tee.log

finish "publisher tests"
