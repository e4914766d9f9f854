#!/usr/bin/env bash
# hostile_e2e.sh FLVPACK WORKDIR
#
# `flvpack serve` attacked on loopback while an honest viewer checks every
# tag (hostile_clients.py does the attacking and the measuring): clients
# that close after their 408, slowloris, bytes that are no HTTP, slow
# readers of the static pages, more connections than the server has file
# descriptors, connections past --max-connections, requests with bodies.
# Each server is stopped with Ctrl-C and must exit 0 (under the sanitizers
# too: FLVPACK_SANITIZED=1).
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
hostile=(python3 "$players/hostile_clients.py")

trap stop_started EXIT

# The bundled samples as one FLV file, served in a loop.
"$flvpack" mux --video "$players/../../samples/sample.h264" \
  --audio "$players/../../samples/sample.aac" -o src.flv 2>/dev/null ||
  { fail "cannot mux the samples"; finish "hostile-client tests"; }

# attack CASE [SERVE OPTIONS...]: a server of its own on a free port (under
# `prlimit` when FLVPACK_NOFILE is set), serving SOURCE (default src.flv) as
# stream s, the attack (with ATTACK_ARGS), then Ctrl-C. The log is CASE.log.
attack() {
  local case=$1 log=${LOG:-$1}.log
  shift
  local port
  port=$(free_port)
  local wrap=()
  [ -n "${FLVPACK_NOFILE:-}" ] && wrap=(prlimit "--nofile=$FLVPACK_NOFILE:$FLVPACK_NOFILE")
  "${wrap[@]}" "$flvpack" serve --listen "127.0.0.1:$port" --loop "$@" "s=${SOURCE:-src.flv}" \
    2> "$log" &
  local server=$!
  started+=("$server")
  local i
  for ((i = 0; i < 100; i++)); do grep -q "serving on" "$log" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q "serving on" "$log"; then
    fail "$case: the server did not start: $(cat "$log")"
    return
  fi
  echo "$case:"
  timeout 120 "${hostile[@]}" "$case" "$server" "$port" s ${ATTACK_ARGS:-} || fail "$case (see above)"
  stop_server "$log"
}

attack close-after-408
attack slow-readers --stall-timeout 3
FLVPACK_NOFILE=200 attack fd-limit
grep -q "cannot accept connections" fd-limit.log ||
  fail "fd-limit: the pause at the descriptor limit was not logged"
# (Clients coming and going at the limit bring the pair of lines again and
# again: a few a minute are logged, the rest counted.)
pauses=$(grep -c "cannot accept connections\|accepting connections again" fd-limit.log)
[ "$pauses" -le 6 ] && echo "ok   fd-limit: $pauses lines of pausing and accepting again" ||
  fail "fd-limit: $pauses lines of pausing and accepting again"
attack cap --max-connections 20
attack bodies

# Hostile RTMP publishers at the ingest, while the honest viewer of the
# other stream watches: each closed with a line that says why.
rtmp=$(free_port)
ATTACK_ARGS=$rtmp attack publishers --rtmp "127.0.0.1:$rtmp"
for why in "did not publish within 10 s" "message of 16777215 bytes" "message of 1048576 bytes" \
  "too many chunk streams" "too many messages unfinished"; do
  grep -q "closed: .*$why" publishers.log || fail "publishers: no line for '$why'"
done
# Clients that never publish write a few lines a minute of each kind, not
# one each.
idle=$(grep -c "did not publish within 10 s" publishers.log)
[ "$idle" -ge 1 ] && [ "$idle" -le 5 ] || fail "publishers: $idle deadline lines for 1100 clients"

# 1000 viewers that stop reading: one "fell behind" line each at most,
# however many GOPs they miss.
attack stalled-viewers --stall-timeout 30
behind=$(grep -c "fell behind" stalled-viewers.log)
echo "  \"fell behind\" lines: $behind"
[ "$behind" -le 1000 ] || fail "stalled viewers: $behind \"fell behind\" lines for 1000 viewers"

# A file played again and again (4 s, B-frames, AAC that starts after the
# video, three restarts): no gap at a restart but what the file's tracks
# differ by at their end.
"${ff[@]}" -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 4 -c:v libx264 -preset ultrafast -bf 3 -g 30 -c:a aac loopsrc.mp4 &&
  "$flvpack" mux -i loopsrc.mp4 -o loopsrc.flv 2>/dev/null || fail "cannot make the looped file"
SOURCE=loopsrc.flv ATTACK_ARGS="13 loopsrc.flv" attack loop-gaps

# Hostile sources. Segments whose clocks jump (+3 h, back to 0, +10 h),
# joined end to end as one file: played on at once, with the jumps logged.
segment() {  # segment FILE OFFSET_SECONDS
  "${ff[@]}" -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 2 -c:v libx264 -preset ultrafast -g 25 -c:a aac -output_ts_offset "$2" -f mpegts "$1"
}
segment j0.ts 0 && segment j1.ts 10800 && segment j2.ts 0 && segment j3.ts 36000 &&
  cat j0.ts j1.ts j2.ts j3.ts > jumps.ts && segment k0.ts 10800 && segment k1.ts 0 &&
  cat k0.ts k1.ts > back.ts || fail "cannot make the clock-jump files"
SOURCE=jumps.ts ATTACK_ARGS=9 attack watch
jumps=$(grep -c "source time jumped" watch.log)
[ "$jumps" -ge 3 ] || fail "clock jumps: $jumps jumps logged in 9 s of a file with 3"
SOURCE=back.ts ATTACK_ARGS=6 LOG=watch-back attack watch
grep -q "plays again at each end" watch-back.log || fail "a file from 3 h back to 0 never looped"

# A GOP too long for the cache (lossless noise: 32 MiB in a few seconds):
# a viewer joining late still gets the header and the audio at once, the
# log says why it waits for the picture, and /streams stays true.
"${ff[@]}" -f lavfi -i "nullsrc=size=480x360:rate=25,geq=random(1)*255:128:128" \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 14 -c:v libx264 -preset ultrafast -qp 0 \
  -g 10000 -c:a aac longgop.flv || fail "cannot make the long-GOP file"
SOURCE=longgop.flv attack late-joiner
grep -q "GOP is longer than the cache" late-joiner.log || fail "long GOP: not logged"

# One malformed SPS in the middle of a raw H.264 file: that access unit is
# left out and the file plays on (it is not started again from the top).
"${ff[@]}" -f lavfi -i testsrc=size=320x240:rate=25 -t 12 -c:v libx264 -preset ultrafast -g 25 \
  -bsf:v dump_extra -f h264 good.h264 || fail "cannot make the raw H.264 file"
python3 - <<'PY' || fail "cannot break the SPS"
data = bytearray(open("good.h264", "rb").read())
at = [i for i in range(len(data) - 5) if data[i:i + 5] == b"\x00\x00\x00\x01\x67"]
sps = at[len(at) // 2] + 5  # one in the middle of the file
end = data.index(b"\x00\x00\x00\x01", sps)
data[sps:end] = b"\x42\x00\x03" + b"\x00\x00\x03" * ((end - sps) // 3)  # zeros: no ue(v) ends
open("badsps.h264", "wb").write(data)
PY
SOURCE=badsps.h264 ATTACK_ARGS=8 LOG=badsps attack watch
grep -q "left out access unit" badsps.log || fail "malformed SPS: not logged: $(tail -3 badsps.log)"
if grep -q "source started again\\|plays again at each end" badsps.log; then
  fail "malformed SPS: the file started again before its end"
fi

# The RTMP publisher against hostile servers (hostile_rtmp.py), with a
# stream of a camera's rate (2.5 Mbit/s, held constant with filler data).
"${ff[@]}" -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 40 -c:v libx264 -preset ultrafast -g 25 -b:v 2500k -minrate 2500k -maxrate 2500k \
  -bufsize 1000k -x264-params nal-hrd=cbr -c:a aac rtmp-src.flv || fail "cannot make the RTMP source"
# Hostile RTMP players of that stream, with the honest viewer watching
# (at that rate, what a player does not read fills the sockets' buffers).
rtmp=$(free_port)
SOURCE=rtmp-src.flv ATTACK_ARGS=$rtmp attack players --rtmp "127.0.0.1:$rtmp" --stall-timeout 3

# publish MODE SERVER_SECONDS: the server in the background ($rtmp_server),
# `flvpack mux -o rtmp://` to it ($publisher, standard error in MODE.err).
publish() {
  local port
  port=$(free_port)
  python3 "$players/hostile_rtmp.py" "$1" "$port" "$2" > "$1.out" 2>&1 &
  rtmp_server=$!
  started+=("$rtmp_server")
  wait_listening "$port" 10 || fail "$1: the RTMP server did not start"
  "$flvpack" mux -i rtmp-src.flv -o "rtmp://127.0.0.1:$port/live/key" 2> "$1.err" &
  publisher=$!
  started+=("$publisher")
}
# stop_publisher MODE: Ctrl-C; it must be gone within 2 s.
stop_publisher() {
  signal_own -INT "$publisher"
  local i
  for ((i = 0; i < 20; i++)); do kill -0 "$publisher" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$publisher" 2>/dev/null; then
    fail "$1: the publisher took more than 2 s to stop on Ctrl-C"
    kill -KILL "$publisher"
  fi
  wait "$publisher" 2>/dev/null
}

# A server that says NetStream.Publish.Start and then reads nothing: noticed
# within 20 s, and the line says why.
publish deaf 40
start=$SECONDS
while ((SECONDS - start < 30)) && ! grep -q "reconnecting\|takes nothing" deaf.err; do sleep 0.2; done
noticed=$((SECONDS - start))
echo "deaf RTMP server: noticed after ${noticed} s: $(head -1 deaf.err)"
[ "$noticed" -le 20 ] || fail "deaf RTMP server: noticed only after $noticed s"
grep -q "takes nothing" deaf.err || fail "deaf RTMP server: no reason given: $(head -3 deaf.err)"
stop_publisher deaf
signal_own -TERM "$rtmp_server"
wait "$rtmp_server" 2>/dev/null

# A server that floods the publisher with pings: the media still goes out,
# and Ctrl-C still ends it at once.
publish pings 10
sleep 8
stop_publisher pings
wait "$rtmp_server"
echo "RTMP ping flood: $(cat pings.out)"
media=$(grep -o "[0-9]* media messages" pings.out | grep -o "^[0-9]*")
[ "${media:-0}" -ge 100 ] || fail "RTMP ping flood: ${media:-no} media messages in 8 s: $(cat pings.out)"

# connect answered with a _result of another transaction: one plain line.
publish badtxn 15
wait "$publisher"
echo "RTMP answer of another transaction: $(tail -1 badtxn.err)"
grep -q "no answer to connect from the server within 10 s" badtxn.err ||
  fail "RTMP answer of another transaction: $(cat badtxn.err)"
signal_own -TERM "$rtmp_server"
wait "$rtmp_server" 2>/dev/null

finish "hostile-client tests"
