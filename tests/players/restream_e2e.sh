#!/usr/bin/env bash
# restream_e2e.sh FLVPACK WORKDIR
#
# One encoder's stream to several RTMP services, the most common workflow
# of all: FFmpeg publishes into serve, which pushes the published stream
# (--push APP/NAME=URL, named before it exists) to two nginx-rtmp servers
# at once, each recording what it gets. The publisher restarts within the
# grace: each push goes on with one timeline; each recording decodes to
# the source's pictures. After the grace the push ends; a new publication
# is pushed again. An audio-only publication (a radio stream) is pushed
# with all its frames. Every server is stopped with Ctrl-C and must exit 0.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

trap stop_started EXIT

test_source src.mp4 4
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5
"${ff[@]}" -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 -c:a aac -b:a 64k radio.m4a

# start_nginx NAME: an nginx-rtmp server recording every stream it gets
# into NAME/rec ($NAME_port).
start_nginx() {
  local name=$1 port
  port=$(free_port)
  mkdir -p "$name/t" "$name/rec"
  cat > "$name/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1; daemon off; master_process off; error_log stderr info; pid $PWD/$name/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; access_log off;
  application live { live on; record all; record_path $PWD/$name/rec; record_unique on; } } }
http { access_log off; client_body_temp_path $PWD/$name/t/b; proxy_temp_path $PWD/$name/t/p;
  fastcgi_temp_path $PWD/$name/t/f; uwsgi_temp_path $PWD/$name/t/u; scgi_temp_path $PWD/$name/t/s; }
EOF
  nginx -p "$PWD/$name" -c "$PWD/$name/nginx.conf" > "$name.log" 2>&1 &
  started+=("$!")
  eval "${name}_pid=$!"
  eval "${name}_port=$port"
  wait_listening "$port" 10 || fail "$name: nginx did not start: $(tail -3 "$name.log")"
}
start_nginx a
start_nginx b

serve_ingest serve.log --publish-grace 3 \
  --push "live/show=rtmp://127.0.0.1:$a_port/live/show" \
  --push "live/show=rtmp://127.0.0.1:$b_port/live/show" \
  --push "live/radio=rtmp://127.0.0.1:$a_port/live/radio"
grep -q "live/show pushed to rtmp://127.0.0.1:$a_port/live/\*\*\* once published" serve.log ||
  fail "the start line does not name the push: $(head -2 serve.log)"

publish() {  # LOG [SOURCE NAME]: FFmpeg publishing the source once, at its pace
  timeout -k 3 30 "${ff[@]}" -re -i "${2:-src.mp4}" -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/${3:-show}" 2> "$1"
}
publish first.log || fail "the first publication: $(tail -3 first.log)"
# Back within the grace: the same stream, the same pushes.
sleep 1
publish second.log || fail "the second publication: $(tail -3 second.log)"
pushes=$(grep -c "live/show: push to .*: publishing$" serve.log)
[ "$pushes" = 2 ] && echo "ok   two pushes began with the publication and went on across its restart" ||
  fail "pushes begun: $pushes (expected 2): $(grep push serve.log)"
# The grace ends: so do the pushes.
wait_for serve.log "live/show: publisher gone; stream ended" 10 || fail "the stream did not end"
for _ in $(seq 50); do
  [ "$(grep -c "live/show: push to .*: the stream ended; done" serve.log)" = 2 ] && break
  sleep 0.1
done
[ "$(grep -c "the stream ended; done" serve.log)" = 2 ] && echo "ok   both pushes ended with the stream's grace" ||
  fail "the pushes did not end: $(grep push serve.log | tail -4)"

# A new publication after the grace is pushed again.
publish third.log || fail "the third publication: $(tail -3 third.log)"
again=$(grep -c "live/show: push to .*: publishing$" serve.log)
[ "$again" = 4 ] && echo "ok   a new publication after the grace is pushed again" ||
  fail "pushes begun after a new publication: $again (expected 4)"

# Audio alone: the push, begun before the stream's header said so, waits
# for no key frame.
publish radio.log radio.m4a radio || fail "the audio-only publication: $(tail -3 radio.log)"
stop_server serve.log

# What each server recorded: every picture one of the source's, and the
# most of both publications.
signal_own -QUIT "$a_pid" "$b_pid"
wait "$a_pid" "$b_pid" 2> /dev/null
aac=$(ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets \
  -of csv=p=0 a/rec/radio*.flv 2> /dev/null)
sent=$(ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets \
  -of csv=p=0 radio.m4a)
# All its frames but those still in flight when the publisher left.
[ "${aac:-0}" -ge $((sent - 10)) ] &&
  echo "ok   an audio-only publication pushed: nginx a recorded $aac of its $sent AAC frames" ||
  fail "the audio-only push: nginx a recorded ${aac:-no} AAC frames of $sent (in a/rec: $(ls a/rec | tr "\n" " "))"
for name in a b; do
  recs=("$name"/rec/show*.flv)
  total=0
  bad=0
  for rec in "${recs[@]}"; do
    [ -s "$rec" ] || continue
    "${ff[@]}" -i "$rec" -map 0:v -autoscale 0 -f framemd5 "$rec.md5" 2> "$rec.err"
    n=$(grep -vc '^#' "$rec.md5")
    # One timeline per push, across the publisher's restart.
    back=$(ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 "$rec" |
      awk 'NR > 1 && $1 < last { n++ } { last = $1 } END { print n + 0 }')
    [ "$back" = 0 ] || fail "nginx $name: $rec: $back times that go back"
    total=$((total + n))
    bad=$((bad + $(python3 - "$rec.md5" src.md5 <<'PY'
import sys
def frames(path):
    return [l.rsplit(",", 1)[1].strip() for l in open(path) if not l.startswith("#")]
src = set(frames(sys.argv[2]))
print(sum(f not in src for f in frames(sys.argv[1])))
PY
)))
  done
  # Three publications of 100 pictures; the first GOP of each may go.
  if [ "$total" -ge 200 ] && [ "$bad" = 0 ]; then
    echo "ok   nginx $name recorded ${#recs[@]} file(s), $total pictures, each one of the source's"
  else
    fail "nginx $name: ${#recs[@]} file(s), $total pictures, $bad not the source's: $(tail -3 "$name.log")"
  fi
done

finish "restreaming tests"
