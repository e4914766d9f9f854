#!/usr/bin/env bash
# browser_live.sh FLVPACK WORKDIR
#
# Chromium joins a live stream of `flvpack serve` through its own page at /
# (mpegts.js from the command itself) and must play it near the live edge.
# Then the page plays a published stream whose encoder restarts (after
# 0.2, 2 and 6 s): it must go on within a second of the new media.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

"${ff[@]}" -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 10 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p \
  -c:a aac -b:a 64k live.mp4
port=$(free_port)
"$flvpack" serve --listen "127.0.0.1:$port" --loop live=live.mp4 2> serve.log &
server=$!
started+=("$server")
trap stop_started EXIT
for _ in $(seq 100); do grep -q "serving on" serve.log && break; sleep 0.1; done
sleep 2  # joins mid-GOP, 2 s into the stream
node "$players/browser/live.mjs" "http://127.0.0.1:$port" live || fail "Chromium: $(tail -3 serve.log)"
kill -INT $server
wait $server || fail "server exit status $? after Ctrl-C"

# A visitor from another machine: a network namespace of the test's own,
# where 10.9.0.1 is an address of the machine that is not loopback, and
# Chromium opens the page there with nothing in its address.
port=$(free_port)
if unshare -n bash -s "$flvpack" "$port" "$players" > remote.out 2>&1 <<'NS'; then
ip link set lo up
ip addr add 10.9.0.1/32 dev lo
"$1" serve --listen "0.0.0.0:$2" --loop live=live.mp4 2> remote.log &
pid=$!
for _ in $(seq 100); do grep -q "serving on" remote.log && break; sleep 0.1; done
node "$3/browser/remote.mjs" "http://10.9.0.1:$2"
rc=$?
kill -INT $pid
wait $pid || echo "FAIL: server exit status $? after Ctrl-C"
exit $rc
NS
  cat remote.out
else
  fail "remote visitor: $(cat remote.out)"
fi

for gap in 0.2 2 6; do
  port=$(free_port)
  rtmp=$(free_port)
  "$flvpack" serve --listen "127.0.0.1:$port" --rtmp "127.0.0.1:$rtmp" 2> "restart-$gap.log" &
  server=$!
  wait_for "restart-$gap.log" "taking RTMP publishers" 10 || fail "restart: the server did not start"
  publish() {
    "${ff[@]}" -re -i live.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/cam" 2> /dev/null &
    publisher=$!
  }
  publish
  wait_for "restart-$gap.log" "live/cam: published" 10 || fail "restart: not published"
  node "$players/browser/resume.mjs" "http://127.0.0.1:$port" live/cam $((11 + ${gap%.*})) \
    > "resume-$gap.json" &
  page=$!
  sleep 5
  kill -KILL "$publisher"
  wait "$publisher" 2>/dev/null
  sleep "$gap"
  publish
  wait "$page" || fail "restart-$gap: the page failed"
  kill -KILL "$publisher"
  wait "$publisher" 2>/dev/null
  kill -INT $server
  wait $server || fail "restart-$gap: server exit status $? after Ctrl-C"
  verdict "restart-$gap" "resume-$gap.json" "$gap" <<'PY'
import json, sys
r, gap = json.load(open(sys.argv[1])), float(sys.argv[2])
f = r.get("frozen") or {"frozen": 0, "resumedAfterMedia": 0}  # never still
resumed = f["resumedAfterMedia"]
checks = [(not r.get("errors"), f"errors {r.get('errors')}"),
          (resumed is not None and resumed <= 1.0, f"picture still {f}"),
          (r.get("decoded", 0) >= 150, f"{r.get('decoded')} frames decoded")]
bad = [why for ok, why in checks if not ok]
print("; ".join(bad) if bad else
      f"picture still {f['frozen']} s for a {gap} s gap, going on {f['resumedAfterMedia']} s after "
      f"the new media came, {r['decoded']} frames decoded")
sys.exit(1 if bad else 0)
PY
done

# The stream ends (its publisher gone past --publish-grace) and comes back
# later: the page says that it waits for it, and plays it again by itself.
port=$(free_port)
rtmp=$(free_port)
"$flvpack" serve --listen "127.0.0.1:$port" --rtmp "127.0.0.1:$rtmp" --publish-grace 1 2> ended.log &
server=$!
wait_for ended.log "taking RTMP publishers" 10 || fail "ended: the server did not start"
publish
wait_for ended.log "live/cam: published" 10 || fail "ended: not published"
node "$players/browser/resume.mjs" "http://127.0.0.1:$port" live/cam 20 > ended.json &
page=$!
sleep 5
kill -KILL "$publisher"
wait "$publisher" 2>/dev/null
wait_for ended.log "publisher gone; stream ended" 10 || fail "ended: the stream did not end"
sleep 3
# (Published for longer than the page watches.)
"${ff[@]}" -re -stream_loop 2 -i live.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/cam" 2> /dev/null &
publisher=$!
wait "$page" || fail "ended: the page failed"
signal_own -KILL "$publisher"
wait "$publisher" 2>/dev/null
kill -INT $server
wait $server || fail "ended: server exit status $? after Ctrl-C"
verdict "a stream that ended and came back" ended.json <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
waited = r.get("waitedWith") or ""
if "waiting for it to come back" not in waited or r.get("plays", 0) < 2 or r.get("movingAtEnd", 0) < 1:
    sys.exit(f"{r}")
print(f"the page said \"{waited}\", then played again by itself ({r['plays']} plays, "
      f"{r['movingAtEnd']:.1f} s of picture in its last 2 s)")
PY
finish "browser live tests"
