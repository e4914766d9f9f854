#!/usr/bin/env bash
# ingest_e2e.sh FLVPACK WORKDIR
#
# RTMP ingest (`flvpack serve --rtmp`) with real publishers on loopback:
# FFmpeg (x264 with B-frames, AAC), GStreamer's rtmpsink (librtmp, OBS's
# RTMP library) and rtmp2sink, and the command's own `mux -o rtmp://`. An
# FFmpeg viewer of each published stream's HTTP-FLV must decode a
# contiguous run of the source's frames from a key frame, its audio without
# an error. Then stream keys (right, wrong, missing; the key in no log
# line), a second publisher of a live name, and a publisher that comes
# back while a viewer stays. Every server is stopped with Ctrl-C and must
# exit 0 (FLVPACK_SANITIZED=1 under the sanitizers).
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
check=(python3 "$players/live_check.py")

trap stop_started EXIT



# view NAME PATH SECONDS REF.md5: an FLV viewer of the published stream;
# its pictures a run of REF (when given) from a key frame, its audio clean.
view() {
  local name=$1 path=$2 seconds=$3 ref=${4:-}
  timeout -k 3 40 "${ff[@]}" -i "http://127.0.0.1:$port$path" -map 0:v -t "$seconds" -autoscale 0 \
    -f framemd5 "$name.md5" -map 0:a -t "$seconds" -f null - 2> "$name.err"
  local frames why
  frames=$(grep -vc '^#' "$name.md5" 2>/dev/null || echo 0)
  if [ -s "$name.err" ]; then
    fail "$name: FFmpeg: $(head -3 "$name.err")"
  elif [ -n "$ref" ]; then
    if why=$("${check[@]}" run "$ref" "$name.md5" 25 2>&1); then
      echo "ok   $name: $why"
    else
      fail "$name: $why"
    fi
  elif [ "$frames" -ge $((seconds * 20)) ]; then
    echo "ok   $name: $frames frames decoded, audio clean"
  else
    fail "$name: only $frames frames in $seconds s"
  fi
}

# The source: 12 s of test pattern and tone, 25 fps, a key frame a second,
# B-frames.
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 12 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 64k src.mp4
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5

# --- publishers, each into a server of its own.
serve_ingest ffmpeg.log
"${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/cam" 2> ffmpeg-pub.log &
publisher=$!
started+=("$publisher")
wait_for ffmpeg.log "live/cam: published" 10 || fail "FFmpeg: not published: $(tail -3 ffmpeg.log)"
sleep 0.5
view ffmpeg-view /live/cam.flv 4 src.md5
if ffprobe -v quiet -show_entries packet=codec_type,dts_time -of csv=p=0 -read_intervals "%+3" \
    "http://127.0.0.1:$port/live/cam.flv" | "${check[@]}" times --any-start > ffmpeg-times.txt 2>&1; then
  echo "ok   ffmpeg: times $(cat ffmpeg-times.txt)"
else
  fail "ffmpeg: times: $(cat ffmpeg-times.txt)"
fi
wait "$publisher" || fail "FFmpeg publisher: exit $?: $(tail -3 ffmpeg-pub.log)"
# Codecs FLV can name but serve does not carry: the encoder is told which,
# in an onStatus error, before the close.
for c in "old-video 9 22 Sorenson H.263" "old-audio 8 3e PCM"; do
  read -r name kind byte codec <<< "$c"
  if out=$(timeout 30 python3 "$players/rtmp_attempts.py" codec "$rtmp" "$name" "$kind" "$byte") &&
    [[ $out == *"$codec"* ]]; then
    echo "ok   $codec refused, the encoder told: $out"
  else
    fail "$codec: $out"
  fi
done
stop_server ffmpeg.log

serve_ingest mux.log
"$flvpack" mux -i src.mp4 -o "rtmp://127.0.0.1:$rtmp/live/mux" 2> mux-pub.log &
publisher=$!
started+=("$publisher")
wait_for mux.log "live/mux: published" 10 || fail "mux -o rtmp://: not published: $(tail -3 mux.log)"
sleep 0.5
view mux-view /live/mux.flv 4 src.md5
signal_own -INT "$publisher"
wait "$publisher"
stop_server mux.log

for sink in rtmpsink rtmp2sink; do
  serve_ingest "$sink.log"
  gst-launch-1.0 -q videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! \
    x264enc tune=zerolatency key-int-max=25 bitrate=500 ! h264parse ! flvmux name=m streamable=true ! \
    $sink location="rtmp://127.0.0.1:$rtmp/live/gst" audiotestsrc is-live=true ! avenc_aac ! m. \
    > "$sink-pub.log" 2>&1 &
  publisher=$!
  started+=("$publisher")
  if wait_for "$sink.log" "live/gst: published" 15; then
    sleep 0.5
    view "$sink-view" /live/gst.flv 3
  else
    fail "$sink: not published: $(tail -3 "$sink.log") $(tail -3 "$sink-pub.log")"
  fi
  signal_own -INT "$publisher"
  wait "$publisher" 2>/dev/null
  stop_server "$sink.log"
done

# --- relays: a serve pushing (--push) into another, and nginx-rtmp's own
# push (its relay client, Flash's digest handshake) into serve.
serve_ingest relay.log
relay_server=$server
"$flvpack" serve --listen "127.0.0.1:$(free_port)" cam=src.mp4 \
  --push "cam=rtmp://127.0.0.1:$rtmp/live/relay" 2> relay-push.log &
pusher=$!
started+=("$pusher")
if wait_for relay.log "live/relay: published" 15; then
  sleep 0.5
  view relay-view /live/relay.flv 4 src.md5
else
  fail "serve --push into serve: not published: $(tail -3 relay-push.log)"
fi
kill -INT "$pusher"
wait "$pusher" || fail "serve --push: exit status $? after Ctrl-C"

mkdir -p nginx/t
nginx_rtmp=$(free_port)
cat > nginx/nginx.conf <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1; daemon off; master_process off; error_log stderr info; pid $PWD/nginx/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$nginx_rtmp; access_log off;
  application live { live on; record off; push rtmp://127.0.0.1:$rtmp/live; } } }
http { access_log off; client_body_temp_path $PWD/nginx/t/b; proxy_temp_path $PWD/nginx/t/p;
  fastcgi_temp_path $PWD/nginx/t/f; uwsgi_temp_path $PWD/nginx/t/u; scgi_temp_path $PWD/nginx/t/s; }
EOF
nginx -p "$PWD/nginx" -c "$PWD/nginx/nginx.conf" > nginx.log 2>&1 &
nginx=$!
started+=("$nginx")
wait_listening "$nginx_rtmp" 10 || fail "nginx did not start: $(tail -3 nginx.log)"
"${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$nginx_rtmp/live/pushed" 2> nginx-pub.log &
publisher=$!
started+=("$publisher")
if wait_for relay.log "live/pushed: published" 15; then
  sleep 0.5
  view nginx-push-view /live/pushed.flv 4 src.md5
else
  fail "nginx-rtmp push into serve: not published: $(tail -3 relay.log) $(tail -3 nginx.log)"
fi
signal_own -INT "$publisher"
wait "$publisher" 2>/dev/null
kill -QUIT "$nginx"
wait "$nginx" 2>/dev/null
server=$relay_server
stop_server relay.log

# --- under a write budget a thread's publishers are read together at a
# tick: a 20 Mbit/s stream (key frames larger than one read takes) comes
# through whole, its frames a run of the source's, and so do two small
# ones beside it.
"${ff[@]}" -f lavfi -i "testsrc2=size=1280x720:rate=25,noise=alls=30:allf=t" \
  -f lavfi -i sine=frequency=440:sample_rate=44100 -t 8 -c:v libx264 -preset ultrafast \
  -b:v 20M -maxrate 20M -bufsize 10M -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 64k big.mp4
"${ff[@]}" -i big.mp4 -map 0:v -autoscale 0 -f framemd5 big.md5
serve_ingest budget.log --latency 350 --threads 2
budget_publishers=()
for name in big cam1 cam2; do
  input=src.mp4
  [ "$name" = big ] && input=big.mp4
  "${ff[@]}" -re -i "$input" -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/$name" 2> "budget-$name.log" &
  budget_publishers+=("$!")
  started+=("$!")
done
for name in big cam1 cam2; do
  wait_for budget.log "live/$name: published" 10 || fail "budget: $name not published: $(tail -3 budget.log)"
done
sleep 0.5
view budget-big /live/big.flv 4 big.md5 &
big_view=$!
view budget-cam1 /live/cam1.flv 4 src.md5
wait "$big_view"
for p in "${budget_publishers[@]}"; do wait "$p" || fail "budget: a publisher exited $?"; done
stop_server budget.log

# --- keys: right, wrong, missing; a second publisher; a comeback.
key=k3y-$RANDOM$RANDOM
serve_ingest keys.log --publish-key "$key"
publish() {  # NAME QUERY LOG: FFmpeg publishes src.mp4 in the background
  "${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/$1$2" 2> "$3" &
  publisher=$!
  started+=("$publisher")
}
for wrong in "?key=nope" ""; do
  publish cam "$wrong" wrong.log
  wait "$publisher" && fail "a publisher with key '$wrong' was taken"
done
refused=$(grep -c "refused: wrong or missing stream key" keys.log)
[ "$refused" = 2 ] || fail "keys: $refused refusals logged for 2 wrong keys: $(tail -4 keys.log)"
publish cam "?key=$key" right.log
first=$publisher
wait_for keys.log "live/cam: published" 10 || fail "keys: the right key was refused: $(tail -3 keys.log)"
publish cam "?key=$key" second.log
wait "$publisher" && fail "a second publisher of a live name was taken"
grep -q "published already" keys.log || fail "keys: no refusal for the second publisher"
# A viewer that stays while the publisher leaves and comes back.
timeout -k 3 40 "${ff[@]}" -i "http://127.0.0.1:$port/live/cam.flv" -map 0:v -t 14 -autoscale 0 \
  -f framemd5 comeback.md5 2> comeback.err &
viewer=$!
started+=("$viewer")
sleep 3
kill -KILL "$first"
wait "$first" 2>/dev/null
sleep 1
publish cam "?key=$key" again.log
wait_for keys.log "live/cam: published again" 10 || fail "comeback: not published again: $(tail -3 keys.log)"
wait "$viewer"
frames=$(grep -vc '^#' comeback.md5 2>/dev/null || echo 0)
if [ "$frames" -ge 250 ] && [ ! -s comeback.err ]; then
  echo "ok   comeback: the viewer stayed and got $frames frames across the publisher's return"
else
  fail "comeback: $frames frames, $(head -2 comeback.err)"
fi
grep -q "$key" keys.log && fail "keys: the key is in the log"
curl -s "http://127.0.0.1:$port/streams" | grep -q "$key" && fail "keys: the key is in /streams"
signal_own -INT "$publisher"
wait "$publisher" 2>/dev/null
stop_server keys.log

# A key per stream (--publish-keys): each name its own; a name not in the
# file is refused, whatever key it gives.
own=own-$RANDOM$RANDOM
printf '# streams and their keys\nlive/door %s\n\nlive/yard yard-key-2\n' "$own" > keys.txt
serve_ingest perkey.log --publish-keys keys.txt
for attempt in "door?key=yard-key-2" "gate?key=$own"; do
  "${ff[@]}" -re -i src.mp4 -c copy -t 1 -f flv "rtmp://127.0.0.1:$rtmp/live/$attempt" 2> perkey-pub.log &&
    fail "--publish-keys: live/${attempt%%\?*} was taken with another stream's key"
done
"${ff[@]}" -re -i src.mp4 -c copy -t 1 -f flv "rtmp://127.0.0.1:$rtmp/live/door?key=$own" \
  2> perkey-pub.log || fail "--publish-keys: its own key refused: $(tail -3 perkey.log)"
grep -q "live/door: published" perkey.log && echo "ok   --publish-keys: each stream its own key" ||
  fail "--publish-keys: live/door not published"
grep -q "$own\|yard-key-2" perkey.log && fail "--publish-keys: a key is in the log"
stop_server perkey.log
"$flvpack" serve --rtmp 127.0.0.1:1 --publish-keys /nonexistent 2> nokeys.log &&
  fail "--publish-keys with a missing file was taken"
printf 'live/x short\n' > badkeys.txt
"$flvpack" serve --rtmp 127.0.0.1:1 --publish-keys badkeys.txt 2> badkeys.log
grep -q "line 1 is not APP/NAME KEY" badkeys.log && ! grep -q short badkeys.log ||
  fail "--publish-keys: a bad line: $(cat badkeys.log)"

# A publisher that does not come back within --publish-grace: its viewers'
# streams end cleanly (the chunked body completed), and the name is free.
serve_ingest grace.log --publish-grace 2
"${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/gone" 2> gone-pub.log &
publisher=$!
started+=("$publisher")
wait_for grace.log "live/gone: published" 10 || fail "grace: not published: $(tail -3 grace.log)"
curl -s -m 30 -o grace.raw "http://127.0.0.1:$port/live/gone.flv" &
viewer=$!
started+=("$viewer")
sleep 2
kill -KILL "$publisher"
wait "$publisher" 2>/dev/null
gone=$SECONDS
wait "$viewer"
rc=$?
waited=$((SECONDS - gone))
if [ "$rc" = 0 ] && [ "$waited" -le 6 ]; then
  echo "ok   grace: the viewer's stream ended ${waited} s after its publisher went"
else
  fail "grace: curl exit $rc after ${waited} s: $(tail -3 grace.log)"
fi
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/live/gone.flv")" = 404 ] ||
  fail "grace: an ended publication still answers"
stop_server grace.log

# --- who may watch: with --play-secret, signed URLs only (made as the
# operator's guide, docs/serve.md, shows a web backend making them); the rest get 403.
secret=play-$RANDOM$RANDOM-secret
serve_ingest play.log --play-secret "$secret"
publish cam "" play-pub.log
wait_for play.log "live/cam: published" 10 || fail "play: not published: $(tail -3 play.log)"
sign() {  # PATH EXPIRES: the signed URL's path and query
  python3 -c 'import hmac, hashlib, sys; p = "%s?expires=%s" % (sys.argv[1], sys.argv[2]); print(p + "&token=" + hmac.new(sys.argv[3].encode(), p.encode(), hashlib.sha256).hexdigest())' "$@"
}
status() { curl -s -m 3 -o "$2" -w '%{http_code}' "http://127.0.0.1:$port$1"; }
now=$(date +%s)
good=$(sign /live/cam.flv $((now + 60)) "$secret")
other=$(sign /live/other.flv $((now + 60)) "$secret")
code=$(status "$good" play.raw)
if [ "$code" = 200 ] && [ "$(head -c 3 play.raw)" = FLV ]; then
  echo "ok   play: a signed URL plays"
else
  fail "play: a signed URL got $code"
fi
for bad in "/live/cam.flv" "$(sign /live/cam.flv $((now - 1)) "$secret")" \
  "$(sign /live/cam.flv $((now + 60)) wrong-secret-of-16)" "/live/cam.flv?${other#*\?}" \
  "${good/expires=$((now + 60))/expires=$((now + 61))}"; do
  code=$(status "$bad" /dev/null)
  [ "$code" = 403 ] || { fail "play: $bad got $code, not 403"; good=; }
done
[ -n "$good" ] && echo "ok   play: missing, expired, wrong and other streams' tokens get 403"
grep -q "$secret" play.log && fail "play: the secret is in the log"
# The page's list for anyone: the streams, no viewers, and that they need
# signed URLs.
list=$(curl -s -m 3 "http://127.0.0.1:$port/list")
if [[ $list == *'"name":"live/cam"'* && $list == *'"signedUrls":true'* && $list != *'"viewers"'* ]]; then
  echo "ok   /list: the streams for anyone, no viewers, signed URLs said"
else
  fail "/list: $list"
fi
signal_own -INT "$publisher"
wait "$publisher" 2>/dev/null
stop_server play.log

# --- /streams and /metrics, beyond loopback: this machine's clients only,
# unless --stats-allow. A network namespace of the test's own, where
# 10.9.0.1 is an address of the machine that is not loopback.
stats=$(free_port)
unshare -n bash -s "$flvpack" "$stats" > stats.out 2>&1 <<'NS'
ip link set lo up
ip addr add 10.9.0.1/32 dev lo
ip addr add 10.8.0.1/32 dev lo
for allow in "" "--stats-allow 10.9.0.0/24"; do
  "$1" serve --listen "0.0.0.0:$2" --rtmp 127.0.0.1:0 $allow 2> stats.log &
  pid=$!
  for i in $(seq 50); do grep -q "serving on" stats.log && break; sleep 0.1; done
  for from in 127.0.0.1 10.9.0.1 10.8.0.1; do
    for page in streams metrics; do
      echo "${allow:-none} $from $page $(curl -s -o /dev/null -w '%{http_code}' --interface $from "http://10.9.0.1:$2/$page")"
    done
  done
  grep -c "answer this machine" stats.log
  kill -INT $pid
  wait $pid
done
NS
expected='none 127.0.0.1 streams 200
none 127.0.0.1 metrics 200
none 10.9.0.1 streams 403
none 10.9.0.1 metrics 403
none 10.8.0.1 streams 403
none 10.8.0.1 metrics 403
1
--stats-allow 10.9.0.0/24 127.0.0.1 streams 200
--stats-allow 10.9.0.0/24 127.0.0.1 metrics 200
--stats-allow 10.9.0.0/24 10.9.0.1 streams 200
--stats-allow 10.9.0.0/24 10.9.0.1 metrics 200
--stats-allow 10.9.0.0/24 10.8.0.1 streams 403
--stats-allow 10.9.0.0/24 10.8.0.1 metrics 403
1'
if [ "$(cat stats.out)" = "$expected" ]; then
  echo "ok   stats: beyond loopback, /streams and /metrics for this machine and --stats-allow only"
else
  fail "stats: $(cat stats.out)"
fi

finish "RTMP ingest tests"
