#!/usr/bin/env bash
# scaleout_e2e.sh FLVPACK WORKDIR
#
# The deployment for audiences larger than one machine, on loopback:
# `flvpack serve` packages a stream and pushes it over RTMP to an nginx
# RTMP server (the origin tier), which relays it (`push`) to a second one
# acting as an edge; FFmpeg plays RTMP from the edge and must decode a run
# of the source's frames from a key frame, and the edge's HLS plays in
# Chromium with hls.js.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
check=(python3 "$players/live_check.py")
trap stop_started EXIT

"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 8 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 64k src.mp4
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5

origin=$(free_port)
edge=$(free_port)
edge_http=$(free_port)

# nginx_conf DIR RTMP-PORT APPLICATION-EXTRA [HTTP-PORT]
nginx_conf() {
  mkdir -p "$1/t" "$1/hls" "$1/www"
  local http=""
  [ -n "${4:-}" ] && http="server { listen 127.0.0.1:$4;
    location /hls/ { root $PWD/$1; types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }
                     add_header Cache-Control no-cache; }
    location / { root $PWD/$1/www; } }"
  cat > "$1/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1; daemon off; master_process off; error_log stderr info; pid $PWD/$1/nginx.pid;
events { worker_connections 256; }
rtmp { server { listen 127.0.0.1:$2; access_log off; chunk_size 4096;
  application live { live on; record off; drop_idle_publisher 5s; $3 } } }
http { access_log off; client_body_temp_path $PWD/$1/t/b; proxy_temp_path $PWD/$1/t/p;
  fastcgi_temp_path $PWD/$1/t/f; uwsgi_temp_path $PWD/$1/t/u; scgi_temp_path $PWD/$1/t/s;
  $http }
EOF
}
nginx_conf origin-nginx "$origin" "push rtmp://127.0.0.1:$edge/live;"
nginx_conf edge-nginx "$edge" "hls on; hls_path $PWD/edge-nginx/hls; hls_fragment 1s; hls_playlist_length 6s;" "$edge_http"
cp "$players/browser/hls/index.html" "$players/browser/node_modules/hls.js/dist/hls.min.js" edge-nginx/www/
for tier in edge origin; do
  nginx -p "$PWD/$tier-nginx" -c "$PWD/$tier-nginx/nginx.conf" 2> "$tier.log" &
  started+=($!)
done
wait_listening "$origin" 10 && wait_listening "$edge" 10 && wait_listening "$edge_http" 10 ||
  fail "nginx did not start: $(tail -3 origin.log edge.log)"

port=$(free_port)
"$flvpack" serve --listen "127.0.0.1:$port" --loop --push "cam=rtmp://127.0.0.1:$origin/live/cam" \
  cam=src.mp4 2> serve.log &
server=$!
started+=("$server")
for _ in $(seq 100); do grep -q "publishing" serve.log && break; sleep 0.1; done
grep -q "publishing" serve.log || fail "no push: $(tail -3 serve.log)"

sleep 2
timeout -k 3 30 "${ff[@]}" -analyzeduration 1000000 -i "rtmp://127.0.0.1:$edge/live/cam" -map 0:v -t 4 \
  -autoscale 0 -f framemd5 edge.md5 -map 0:a -t 4 -f null - 2> edge-pull.log
if why=$("${check[@]}" run src.md5 edge.md5 25 2>&1) && [ ! -s edge-pull.log ]; then
  echo "ok   RTMP from the edge: $why"
else
  fail "RTMP from the edge: $why $(head -3 edge-pull.log)"
fi

# HLS from the edge: its playlist appears once a few fragments are cut.
for _ in $(seq 200); do [ -s edge-nginx/hls/cam.m3u8 ] && break; sleep 0.1; done
[ -s edge-nginx/hls/cam.m3u8 ] || fail "the edge cut no HLS: $(tail -3 edge.log)"
node "$players/browser/hls.mjs" "http://127.0.0.1:$edge_http/index.html?src=/hls/cam.m3u8" ||
  fail "hls.js in Chromium"

kill -INT "$server"
wait "$server" || fail "serve: exit status $? after Ctrl-C"
finish "scale-out tests"
