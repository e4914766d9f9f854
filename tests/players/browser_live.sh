#!/usr/bin/env bash
# browser_live.sh FLVPACK WORKDIR
#
# Chromium joins a live stream of `flvpack serve` through its own page at /
# (mpegts.js from the command itself) and must play it near the live edge.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

"${ff[@]}" -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 10 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 64k live.mp4
port=$(free_port)
"$flvpack" serve --listen "127.0.0.1:$port" --loop live=live.mp4 2> serve.log &
server=$!
trap 'kill -KILL $server 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q "serving on" serve.log && break; sleep 0.1; done
sleep 2  # joins mid-GOP, 2 s into the stream
node "$players/browser/live.mjs" "http://127.0.0.1:$port" live || fail "Chromium: $(tail -3 serve.log)"
kill -INT $server
wait $server || fail "server exit status $? after Ctrl-C"
finish "browser live tests"
