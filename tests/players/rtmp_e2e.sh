#!/usr/bin/env bash
# rtmp_e2e.sh FLVPACK WORKDIR
#
# RTMP publishing against real servers on loopback, a table of
#   {nginx-rtmp (Debian), node-media-server 4.4.3 (npm), FFmpeg listening}
#   x {audio+video, video only, audio only, times past 0xFFFFFF ms, an SPS
#      change, a second publisher on the name, the server killed and
#      restarted in mid-stream}
# Each stream is pulled back (RTMP from nginx, or its HLS; HTTP-FLV from
# node-media-server; the file FFmpeg wrote) and decoded: the frames must be
# a run of the source's own from a key frame (framemd5), the times must
# increase; a refusal is one line and a non-zero exit. Then a served stream
# pushed to a server that never answers: its viewers do not notice.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
check=(python3 "$players/live_check.py")
modules="$players/browser/node_modules"
trap stop_started EXIT


# The sources: 8 s and 16 s of test pattern and tone (25 fps, a key frame
# a second, B-frames), and 2 s + 2 s of H.264 at two sizes and profiles.
source_mp4() {  # SECONDS OUT
  "${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t "$1" -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
    -c:a aac -b:a 64k "$2"
}
source_mp4 8 src.mp4
source_mp4 16 long.mp4
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5
"${ff[@]}" -i long.mp4 -map 0:v -autoscale 0 -f framemd5 long.md5
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset veryfast \
  -profile:v main -bf 0 -g 25 -sc_threshold 0 -pix_fmt yuv420p -f h264 sps-a.h264
"${ff[@]}" -f lavfi -i testsrc2=size=480x360:rate=25:duration=2 -c:v libx264 -preset veryfast \
  -profile:v high -bf 0 -g 25 -sc_threshold 0 -pix_fmt yuv420p -f h264 sps-b.h264
cat sps-a.h264 sps-b.h264 > sps.h264
"${ff[@]}" -i sps.h264 -autoscale 0 -f framemd5 sps.md5

# --- the servers: start_KIND NAME sets $server and $url (where flvpack
# publishes NAME) and $pull (where it is played back).
start_nginx() {
  mkdir -p "nginx/t" "nginx/hls"
  cat > nginx/nginx.conf <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1; daemon off; master_process off; error_log stderr info; pid $PWD/nginx/nginx.pid;
events { worker_connections 256; }
rtmp { server { listen 127.0.0.1:$rtmp_port; access_log off; chunk_size 4096;
  application live { live on; record off; drop_idle_publisher 5s;
    hls on; hls_path $PWD/nginx/hls; hls_fragment 1s; hls_playlist_length 30s; } } }
http { access_log off; client_body_temp_path $PWD/nginx/t/b; proxy_temp_path $PWD/nginx/t/p;
  fastcgi_temp_path $PWD/nginx/t/f; uwsgi_temp_path $PWD/nginx/t/u; scgi_temp_path $PWD/nginx/t/s;
  server { listen 127.0.0.1:$http_port; location /stat { rtmp_stat all; } } }
EOF
  nginx -p "$PWD/nginx" -c "$PWD/nginx/nginx.conf" >> nginx.log 2>&1 &
  server=$!
  url="rtmp://127.0.0.1:$rtmp_port/live/$1"
  pull="rtmp://127.0.0.1:$rtmp_port/live/$1"
}
start_nms() {
  mkdir -p nms
  (cd nms && exec node -e "
    const NMS = require('$modules/node-media-server');
    new NMS({ bind: '127.0.0.1', rtmp: { port: $rtmp_port }, http: { port: $http_port } }).run();" \
    >> ../nms.log 2>&1) &
  server=$!
  url="rtmp://127.0.0.1:$rtmp_port/live/$1"
  pull="http://127.0.0.1:$http_port/live/$1.flv"
  wait_listening "$http_port" 10
}
# (FFmpeg itself, not a wrapper, is $server: the restart case kills it.
# It waits at most 30 s for the publisher.)
start_ffmpeg() {  # NAME [FILE]
  "${ff[@]}" -listen 1 -timeout 30 -i "rtmp://127.0.0.1:$rtmp_port/live/$1" -c copy -f flv "${2:-$1}.got.flv" \
    >> ffmpeg-listen.log 2>&1 &
  server=$!
  url="rtmp://127.0.0.1:$rtmp_port/live/$1"
  pull=""
}
start() {  # KIND NAME [FILE]
  start_"$1" "$2" "${3:-$2}"
  started+=("$server")
  wait_listening "$rtmp_port" 10 || fail "$1: the server did not start"
}
stop() {
  signal_own -TERM "$server"
  wait "$server" 2>/dev/null
}

# publish NAME ARGS...: flvpack publishes in the background ($publisher).
publish() {
  local name=$1
  shift
  "$flvpack" mux "$@" -o "$url" 2> "$name.pub.log" &
  publisher=$!
  started+=("$publisher")
  pub_rc=""
}
wait_publisher() {  # once; its exit status in $pub_rc
  if [ -z "$pub_rc" ]; then
    wait "$publisher"
    pub_rc=$?
  fi
}

# A live pull cannot know whether the track its FLV header leaves out
# will come (FFmpeg's RTMP input always flags both; node-media-server's
# HTTP-FLV too): FFmpeg's wait for it is cut to 1 s.
live_in=(-analyzeduration 1000000)

# playback KIND NAME SECONDS [audio]: the stream as its server gives it
# back: its pictures (or audio frames) decoded as they come, in
# NAME.back.md5, and its packet times in NAME.times (a live pull for
# SECONDS, or the file FFmpeg wrote).
playback() {
  local map=(-map 0:v -autoscale 0)
  [ "${4:-}" = audio ] && map=(-map 0:a)
  if [ "$1" = ffmpeg ]; then
    wait_publisher
    wait "$server" 2>/dev/null
    "${ff[@]}" -i "$2.got.flv" "${map[@]}" -f framemd5 "$2.back.md5" 2> "$2.pull.log"
    ffprobe -v quiet -show_entries packet=codec_type,dts_time -of csv=p=0 "$2.got.flv" > "$2.times"
  else
    timeout -k 3 30 "${ff[@]}" "${live_in[@]}" -i "$pull" "${map[@]}" -t "$3" -f framemd5 \
      "$2.back.md5" 2> "$2.pull.log" &
    local decoder=$!
    timeout -k 3 30 ffprobe -v quiet "${live_in[@]}" -read_intervals "%+$3" \
      -show_entries packet=codec_type,dts_time -of csv=p=0 "$pull" > "$2.times"
    wait "$decoder"
  fi
}

# playback_hls NAME: after the publication, the HLS that nginx cut from it.
# (FFmpeg's own RTMP client stalls at a new sequence header that comes
# through nginx; nginx's HLS has the same frames.)
# nginx leaves the playlist open (no EXT-X-ENDLIST) when the publisher
# goes; a closed copy of it is read once the last fragment is written.
playback_hls() {
  local list="nginx/hls/$1.m3u8" ended="nginx/hls/$1.ended.m3u8" i
  wait_publisher
  for ((i = 0; i < 50; i++)); do
    grep -q '^#EXTINF' "$list" 2>/dev/null && [ "$(find "$list" -newermt '-1 second' | wc -l)" = 0 ] && break
    sleep 0.1
  done
  { cat "$list"; echo '#EXT-X-ENDLIST'; } > "$ended"
  timeout -k 3 30 "${ff[@]}" -i "$ended" -map 0:v -autoscale 0 -f framemd5 "$1.back.md5" 2> "$1.pull.log"
  timeout -k 3 30 ffprobe -v quiet -show_entries packet=codec_type,dts_time -of csv=p=0 "$ended" > "$1.times"
}

# verify_video NAME REF.md5 WHAT: frames a run of REF from a key frame,
# times that increase, no decoding error.
verify_video() {
  local why
  if ! why=$("${check[@]}" run "$2" "$1.back.md5" 25 2>&1); then
    fail "$3: $why"
    return 1
  fi
  if [ "${4:-}" = video-only ] && grep -q '^audio' "$1.times"; then
    fail "$3: audio came back"
    return 1
  fi
  verify_times "$1" "$3" || return 1
  echo "ok   $3: $why"
}
verify_times() {  # NAME WHAT
  local why
  if ! why=$("${check[@]}" times --any-start < "$1.times" 2>&1); then
    fail "$2: times: $why"
    return 1
  fi
}
verify_audio() {  # NAME WHAT
  local frames
  frames=$(grep -vc '^#' "$1.back.md5")
  if [ "$frames" -lt 80 ] || [ -s "$1.pull.log" ] || grep -q '^video' "$1.times"; then
    fail "$2: $frames audio frames, $(grep -c '^video' "$1.times") video packets, $(head -3 "$1.pull.log")"
    return 1
  fi
  verify_times "$1" "$2" && echo "ok   $2: $frames audio frames decoded, no video"
}

for kind in nginx nms ffmpeg; do
  rtmp_port=$(free_port)
  http_port=$(free_port)
  for case in av video audio late sps second restart; do
    name="$kind-$case"
    what="$kind, $case"
    # RTMP_ONLY="nginx-sps ffmpeg-restart" runs those cells alone.
    [ -n "${RTMP_ONLY:-}" ] && [[ " $RTMP_ONLY " != *" $name "* ]] && continue
    start "$kind" "$name"
    wait_pull=1.5 seconds=4
    case $case in
      av) publish "$name" -i src.mp4 ;;
      video) publish "$name" -i src.mp4 -an ;;
      audio) publish "$name" -i src.mp4 -vn ;;
      late) publish "$name" -i src.mp4 --time-offset 16777000 ;;
      sps) publish "$name" -i sps.h264; wait_pull=0.5 seconds=3 ;;
      second)
        publish "$name" -i src.mp4
        first=$publisher
        sleep 1.5
        timeout -k 3 30 "$flvpack" mux -i src.mp4 -o "$url" 2> "$name.second.log"
        rc=$?
        lines=$(wc -l < "$name.second.log")
        if [ $rc != 0 ] && [ $rc != 124 ] && [ "$lines" = 1 ]; then
          echo "ok   $what: refused: $(cat "$name.second.log")"
        else
          fail "$what: exit $rc, $lines lines: $(cat "$name.second.log")"
        fi
        signal_own -INT "$first"
        wait "$first" 2>/dev/null
        stop
        continue ;;
      restart)
        publish "$name" -i long.mp4
        sleep 3
        signal_own -KILL "$server"
        wait "$server" 2>/dev/null
        sleep 1
        # The port can stay taken for a moment after the kill: a few tries.
        for try in 1 2 3 4 5; do
          start_"$kind" "$name" "$name-2"  # FFmpeg: into another file
          started+=("$server")
          # (nginx retries a port it cannot bind for 2.5 s, listening on the
          # others meanwhile, and then gives up.)
          wait_listening "$rtmp_port" 5 && sleep 3 && kill -0 "$server" 2>/dev/null && break
          stop
          sleep 2
        done
        if wait_for "$name.pub.log" "publishing to .* again" 60; then
          if [ "$kind" = ffmpeg ]; then
            playback ffmpeg "$name-2" 0
          else
            sleep 1
            playback "$kind" "$name" 3
          fi
          back=$name
          [ "$kind" = ffmpeg ] && back=$name-2
          verify_video "$back" long.md5 "$what (after the reconnection)"
        else
          fail "$what: no reconnection: $(tail -3 "$name.pub.log")"
        fi
        signal_own -INT "$publisher"
        wait_publisher
        [ "$pub_rc" = 0 ] || fail "$what: publisher exit $pub_rc: $(tail -3 "$name.pub.log")"
        stop
        continue ;;
    esac
    if [ "$kind" = nginx ] && [ "$case" = sps ]; then
      playback_hls "$name"
    else
      [ "$kind" = ffmpeg ] || sleep "$wait_pull"
      playback "$kind" "$name" "$seconds" "$case"
    fi
    case $case in
      av|late) verify_video "$name" src.md5 "$what" ;;
      video) verify_video "$name" src.md5 "$what" video-only ;;
      sps) verify_video "$name" sps.md5 "$what" video-only ;;
      audio) verify_audio "$name" "$what" ;;
    esac
    wait_publisher
    [ "$pub_rc" = 0 ] || fail "$what: publisher exit $pub_rc: $(tail -3 "$name.pub.log")"
    stop
  done
done

# A served stream pushed to a server that takes the connection and then
# says nothing: the push retries (the log shows it), the viewers do not
# notice.
mute=$(free_port)
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
held = []
end = time.monotonic() + 120
s.settimeout(1)
while time.monotonic() < end:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass' "$mute" &
started+=($!)
wait_listening "$mute" 10
port=$(free_port)
"$flvpack" serve --listen "127.0.0.1:$port" --loop --push "cam=rtmp://127.0.0.1:$mute/live/cam" cam=src.mp4 \
  2> mute.log &
server=$!
started+=("$server")
wait_for mute.log "serving on" 10
sleep 1
timeout -k 3 30 "${ff[@]}" -i "http://127.0.0.1:$port/cam.flv" -map 0:v -t 3 -autoscale 0 -f framemd5 mute-view.md5
if why=$("${check[@]}" run src.md5 mute-view.md5 25 2>&1); then
  echo "ok   a push to a mute server: the viewer got $why"
else
  fail "a push to a mute server: the viewer: $why"
fi
wait_for mute.log "no RTMP handshake" 20 || fail "a push to a mute server: no retry in the log: $(tail -3 mute.log)"
kill -INT "$server"
wait "$server" || fail "serve with a mute push target: exit status $? after Ctrl-C"

# mux -o to the mute server: Ctrl-C while it waits for the handshake ends
# it at once (each wait is cut in slices of 100 ms; it took up to the 10 s
# timeout). The bound is far from both.
"$flvpack" mux -i src.mp4 -o "rtmp://127.0.0.1:$mute/live/mux" 2> mute-mux.log &
muxer=$!
started+=("$muxer")
sleep 2
t0=$(date +%s%N)
kill -INT "$muxer"
wait "$muxer"
rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
if [ "$rc" != 0 ] && [ "$ms" -le 3000 ] && grep -q ": stopped" mute-mux.log; then
  echo "ok   mux to a mute server: Ctrl-C honoured after $ms ms ($(tail -1 mute-mux.log))"
else
  fail "mux to a mute server: exit $rc $ms ms after Ctrl-C: $(tail -2 mute-mux.log)"
fi

# serve pulls from an RTMP server (NAME=rtmp://...): as a client, with no
# listening socket of its own for it, and its viewers get the frames.
rtmp_port=$(free_port)
http_port=$(free_port)
start nginx pullsrc
publish pullsrc -i long.mp4
sleep 1
port=$(free_port)
"$flvpack" serve --listen "127.0.0.1:$port" "pulled=rtmp://127.0.0.1:$rtmp_port/live/pullsrc" \
  2> pull.log &
puller=$!
started+=("$puller")
wait_for pull.log "source connected" 15 || fail "serve pulling RTMP: $(tail -3 pull.log)"
listening=$(python3 - "$puller" <<'PY'
import os, sys
pid = sys.argv[1]
inodes = {os.readlink(f"/proc/{pid}/fd/{f}")[8:-1] for f in os.listdir(f"/proc/{pid}/fd")
          if os.readlink(f"/proc/{pid}/fd/{f}").startswith("socket:")}
ports = []
for line in open("/proc/net/tcp").readlines()[1:] + open("/proc/net/tcp6").readlines()[1:]:
    f = line.split()
    if f[3] == "0A" and f[9] in inodes:
        ports.append(int(f[1].split(":")[1], 16))
print(" ".join(map(str, sorted(ports))))
PY
)
[ "$listening" = "$port" ] || fail "serve pulling RTMP listens on '$listening', not only on $port"
timeout -k 3 30 "${ff[@]}" -i "http://127.0.0.1:$port/pulled.flv" -map 0:v -t 3 -autoscale 0 \
  -f framemd5 pulled.md5 2> pulled.log
if why=$("${check[@]}" run long.md5 pulled.md5 25 2>&1); then
  echo "ok   serve pulling from nginx-rtmp: the viewer got $why"
else
  fail "serve pulling from nginx-rtmp: $why"
fi
kill -INT "$puller"
wait "$puller" || fail "serve pulling RTMP: exit status $? after Ctrl-C"
signal_own -TERM "$publisher"
wait "$publisher" 2>/dev/null
stop

finish "RTMP tests"
