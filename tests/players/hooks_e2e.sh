#!/usr/bin/env bash
# hooks_e2e.sh FLVPACK WORKDIR
#
# serve's hooks against a web backend (hook_backend.py, a real HTTP server
# on loopback): publishes and plays (HTTP, WebSocket, RTMP) decided by it,
# the client's query passed through, every body signed, notifications of a
# publication's end and of viewers leaving delivered in order and once
# each across the backend's errors; a backend that refuses, that is slow
# (answers after the timeout), that is down; an honest viewer undisturbed
# while every decision waits its whole timeout; 1000 plays at a slow
# backend bounded in memory and descriptors. Every server is stopped with
# Ctrl-C and must exit 0.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"
trap stop_started EXIT

test_source src.mp4 4
secret=hook-secret-of-24-chars!
printf '%s\n' "$secret" > hook.secret
backend_port=$(free_port)
python3 "$players/hook_backend.py" "$backend_port" backend.jsonl "$secret" 2> backend.err &
started+=("$!")
wait_listening "$backend_port" 10 || fail "the backend did not start: $(cat backend.err)"
backend="http://127.0.0.1:$backend_port"

# events KIND [PATH]: the events of KIND the backend took, one JSON per
# line (python's view of backend.jsonl).
events() {
  python3 - "$1" "${2:-}" <<'PY'
import json, sys
for line in open("backend.jsonl"):
    r = json.loads(line)
    e = r["event"] or {}
    if e.get("event") == sys.argv[1] and (not sys.argv[2] or r["path"] == sys.argv[2]):
        print(json.dumps(r))
PY
}

# 1. Decisions and notifications, all allowed or refused by the backend.
serve_ingest main.log --loop --on-publish "$backend/allow" --on-play "$backend/token" \
  --on-unpublish "$backend/flaky" --on-stop "$backend/flaky" --hook-secret-file hook.secret \
  s=src.mp4
timeout -k 3 30 "${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/cam?src=obs" \
  2> pub.log &
publisher=$!
started+=("$publisher")
wait_for main.log "live/cam: published" 10 || fail "the publish was not taken: $(tail -3 main.log)"
verdict "publish decided" <<'PY'
import json, subprocess, sys
r = [json.loads(l) for l in open("backend.jsonl")]
p = [x for x in r if (x["event"] or {}).get("event") == "publish"]
if len(p) != 1:
    sys.exit(f"{len(p)} publish events")
e = p[0]["event"]
want = {"app": "live", "name": "cam", "query": "src=obs", "protocol": "rtmp"}
bad = {k: e.get(k) for k in want if e.get(k) != want[k]}
if bad or not p[0]["signed"] or not e["client"].startswith("127.0.0.1:") or len(e["id"]) != 32:
    sys.exit(f"{e} signed={p[0]['signed']}")
print(f"allowed, the event as sent: {e['app']}/{e['name']}?{e['query']} from {e['client']}, signed")
PY

# Plays: the query decides (the backend checks a token of its own).
code=$(curl -s -m 5 -o good.flv -w '%{http_code}' "http://127.0.0.1:$port/s.flv?token=good" --max-time 2)
[ -s good.flv ] && echo "ok   HTTP play with the backend's token: streams" ||
  fail "HTTP play with a good token: $code"
code=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/s.flv?token=bad")
[ "$code" = 403 ] && echo "ok   HTTP play with a bad token: 403" || fail "HTTP play with a bad token: $code"
timeout 60 /usr/bin/python3 "$players/websocket_viewer.py" "ws://127.0.0.1:$port/s.flv?token=good" \
  > ws.out 2>&1 && echo "ok   WebSocket play allowed: $(head -1 ws.out)" || fail "WebSocket play: $(cat ws.out)"
timeout 15 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
  "rtmp://127.0.0.1:$rtmp/live/s?token=good" > rtmp-good.out 2>&1 &&
  echo "ok   RTMP play allowed: $(sort rtmp-good.out | tr '\n' ' ')" || fail "RTMP play: $(cat rtmp-good.out)"
timeout 15 ffprobe -v error "rtmp://127.0.0.1:$rtmp/live/s?token=bad" > rtmp-bad.out 2>&1 &&
  fail "RTMP play with a bad token played"
grep -q "play live/s refused by the backend" main.log &&
  echo "ok   RTMP play with a bad token: NetStream.Play.Failed" || fail "RTMP refusal: $(tail -3 main.log)"
verdict "play events" <<'PY'
import json, sys
r = [json.loads(l) for l in open("backend.jsonl")]
p = [x["event"] for x in r if (x["event"] or {}).get("event") == "play"]
protocols = sorted({e["protocol"] for e in p})
queries = sorted({e["query"] for e in p})
if protocols != ["http", "rtmp", "ws"] or queries != ["token=bad", "token=good"]:
    sys.exit(f"protocols {protocols}, queries {queries}")
print(f"{len(p)} plays asked: protocols {', '.join(protocols)}, queries as sent")
PY

# The publisher ends; then every viewer that left and the publication's
# end reach the backend, through its three 500s, once each and in order.
wait "$publisher"
verdict "notifications" <<'PY'
import json, sys, time
deadline = time.time() + 20
while True:
    r = [json.loads(l) for l in open("backend.jsonl")]
    n = [x for x in r if x["path"] == "/flaky"]
    taken = [x["event"] for x in n if x["status"] == 200]
    failed = [x for x in n if x["status"] == 500]
    if len(failed) == 3 and any(e["event"] == "unpublish" for e in taken) or time.time() > deadline:
        break
    time.sleep(0.2)
ids = [e["id"] for e in taken]
stops = [e for e in taken if e["event"] == "stop"]
unpublish = [e for e in taken if e["event"] == "unpublish"]
if len(failed) != 3 or len(ids) != len(set(ids)) or not unpublish or not stops:
    sys.exit(f"{len(failed)} failed, {len(taken)} taken ({len(ids) - len(set(ids))} twice), "
             f"{len(unpublish)} unpublish, {len(stops)} stops")
# In order per stream: each stream's ends as they happened.
for key in {(e["app"], e["name"]) for e in taken}:
    times = [e["time"] for e in taken if (e["app"], e["name"]) == key]
    if times != sorted(times):
        sys.exit(f"{key}: out of order: {times}")
if any(not x["signed"] for x in n) or any(e["bytes"] <= 0 or e["seconds"] <= 0 for e in stops
                                          if e["query"] == "token=good"):
    sys.exit(f"unsigned, or a viewer's figures missing: {stops}")
print(f"3 refused by the backend's 500s, then {len(taken)} taken once each "
      f"({len(stops)} viewers' ends, the publication's end), signed")
PY
stop_server main.log

# 2. A backend that refuses a publish: Unauthorized, said in the log.
serve_ingest refuse.log --on-publish "$backend/refuse" --hook-secret-file hook.secret
timeout -k 3 20 "${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/no" 2> refused.log &&
  fail "a publish the backend refused went on"
grep -q "publish live/no refused: refused by the backend" refuse.log &&
  echo "ok   a publish the backend refuses: NetStream.Publish.Unauthorized" ||
  fail "refused publish: $(tail -3 refuse.log)"
# Counted by reason, as every refusal is.
refused=$(curl -s "http://127.0.0.1:$port/metrics" | sed -n 's/^flvpack_refused_total{reason="\([a-z_]*\)"} \([0-9]*\)$/\1=\2/p' | tr '\n' ' ')
[[ $refused == *"backend=1 "* && $refused == *"unauthorized=0 "* ]] &&
  echo "ok   flvpack_refused_total by reason: $refused" || fail "flvpack_refused_total: $refused"
stop_server refuse.log

# 3. A slow backend (answers after the 1 s timeout): plays refused at the
# timeout, while an honest viewer (allowed) sees no gap; then 1000 plays at
# once, bounded in memory and descriptors.
serve_ingest slow.log --loop --hook-timeout 1 --on-play "$backend/token" \
  --hook-secret-file hook.secret s=src.mp4
timeout 120 python3 "$players/hook_load.py" "$server" "$port" || fail "slow backend (see above)"
n=$(grep -c "no answer within\|Timeout was reached" slow.log)
[ "$n" -le 2 ] && echo "ok   the slow backend said $n time(s) in the log for 1050 refusals" ||
  fail "the slow backend: $n log lines"
stop_server slow.log

# 4. A backend that is down: refused at once, said once.
down_port=$(free_port)
serve down.log --loop --on-play "http://127.0.0.1:$down_port/play" s=src.mp4
start=$(date +%s%N)
codes=$(for i in $(seq 20); do curl -s -m 5 -o /dev/null -w '%{http_code} ' "http://127.0.0.1:$port/s.flv"; done)
ms=$((($(date +%s%N) - start) / 1000000))
lines=$(grep -c "hook http://127.0.0.1:$down_port/play: " down.log)
if [ "$codes" = "$(printf '403 %.0s' $(seq 20))" ] && [ "$lines" = 1 ]; then
  echo "ok   a backend that is down: 20 plays refused in $ms ms, one log line"
else
  fail "a backend that is down: $codes; $lines lines: $(grep hook down.log | head -3)"
fi
stop_server down.log

# 4b. A notification URL that hangs (reads the request, never answers):
# decisions are not held behind its notifications. 1000 publishers of
# names of their own, 50 at a time, each leaving once taken: none refused
# (with one multi handle for both, 7 % were), and only the hung URL named
# in the log.
# (The same with a healthy --on-unpublish first, for the times.)
serve_ingest healthy.log --on-publish "$backend/allow" --on-unpublish "$backend/allow" \
  --hook-timeout 3 --hook-secret-file hook.secret
healthy=$(timeout 200 python3 "$players/rtmp_attempts.py" quick "$rtmp" 1000 50)
stop_server healthy.log
serve_ingest hung.log --on-publish "$backend/allow" --on-unpublish "$backend/silent" \
  --hook-timeout 3 --hook-secret-file hook.secret
out=$(timeout 200 python3 "$players/rtmp_attempts.py" quick "$rtmp" 1000 50)
wait_for hung.log "hook $backend/silent: " 10
if [ "${out%% *}" = 0 ] && ! grep -q "hook $backend/allow:" hung.log &&
  grep -q "hook $backend/silent: " hung.log; then
  echo "ok   a notification URL that hangs: $out (healthy: $healthy); the log names it alone:" \
    "\"$(grep -m1 "hook $backend/silent" hung.log | sed 's/.*flvpack: //')\""
else
  fail "a notification URL that hangs: $out; $(grep hook hung.log | head -3)"
fi
stop_server hung.log

# 4c. Viewers of one stream leaving while --on-stop hangs: 10 500 views of a
# few bytes each fill their stream's share of the queue, not the queue: a
# stream published next is recorded and its backend told of each file and
# of its end.
serve_ingest busy.log --loop --on-stop "$backend/silent" --on-record "$backend/allow" \
  --on-unpublish "$backend/allow" --hook-secret-file hook.secret --record busy-rec \
  --record-segment 2 --publish-grace 1 s=src.mp4
timeout 120 python3 - "$port" <<'PY'
import socket, sys
for _ in range(10500):
    c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    c.sendall(b"GET /s.flv HTTP/1.1\r\nHost: a\r\n\r\n")
    c.recv(200)
    c.close()
PY
timeout -k 3 30 "${ff[@]}" -re -t 6 -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/next" \
  2> busy-pub.log
wait_for busy.log "live/next: publisher gone; stream ended" 10
for _ in $(seq 100); do
  [ "$(events record /allow | grep -c '"next"')" = "$(find busy-rec/live/next -name '*.flv' | wc -l)" ] &&
    [ -n "$(events unpublish /allow | grep '"next"')" ] && break
  sleep 0.1
done
files=$(find busy-rec/live/next -name '*.flv' | wc -l)
told=$(events record /allow | grep -c '"next"')
ended=$(events unpublish /allow | grep -c '"next"')
dropping=$(grep -c "stop notifications of /s wait already" busy.log)
if [ "$files" -ge 2 ] && [ "$told" = "$files" ] && [ "$ended" = 1 ] && [ "$dropping" = 1 ]; then
  echo "ok   10 500 viewers leaving while --on-stop hangs: live/next recorded $files files, the" \
    "backend told of each and of its end; \"$(grep -m1 'stop notifications of /s' busy.log | sed 's/.*flvpack: //')\""
else
  fail "10 500 viewers leaving while --on-stop hangs: $files files, $told told, $ended ends," \
    "$dropping drop lines: $(grep hook busy.log | head -3)"
fi
stop_server busy.log

# 5. The control API: a viewer and a publication closed by the backend,
# with its token only.
token=api-token-of-24-chars!!!
printf '%s\n' "$token" > api.token
serve_ingest api.log --loop --api-token-file api.token s=src.mp4
timeout -k 3 60 "${ff[@]}" -re -stream_loop -1 -i src.mp4 -c copy -f flv \
  "rtmp://127.0.0.1:$rtmp/live/cam" 2> api-pub.log &
publisher=$!
started+=("$publisher")
wait_for api.log "live/cam: published" 10 || fail "control API: no publication"
curl -s -N -m 30 -o api-viewer.flv "http://127.0.0.1:$port/s.flv" &
viewer=$!
started+=("$viewer")
curl -s -N -m 30 -o api-cam.flv "http://127.0.0.1:$port/live/cam.flv" &
cam_viewer=$!
started+=("$cam_viewer")
sleep 1
id=$(curl -s "http://127.0.0.1:$port/streams" | python3 -c '
import json, sys
for s in json.load(sys.stdin)["streams"]:
    if s["name"] == "s":
        print(s["viewers"][0]["id"])')
api() {  # METHOD QUERY [TOKEN]: the status
  curl -s -o /dev/null -w '%{http_code}' -X "$1" ${3:+-H "Authorization: Bearer $3"} \
    "http://127.0.0.1:$port/api/close?$2"
}
got="$(api GET "viewer=$id" "$token") $(api POST viewer=999999 "$token") $(api POST stream=live/none "$token")"
got+=" $(api POST "viewer=$id") $(api POST "viewer=$id" wrong-token-of-24-chars!!)"
[ "$got" = "405 404 404 401 401" ] && echo "ok   control API: 405 for GET, 404 for none such, 401 without the token or with another" ||
  fail "control API refusals: $got"
sleep 0.6  # (the wait the second wrong token earned)
code=$(api POST "viewer=$id" "$token")
if [ "$code" = 200 ] && timeout 5 bash -c "while kill -0 $viewer 2>/dev/null; do sleep 0.1; done" &&
  grep -q "viewer .* left (closed by the control API)" api.log; then
  echo "ok   control API: viewer $id closed"
else
  fail "control API: viewer $id: $code, $(grep "left" api.log | tail -2)"
fi
code=$(api POST "stream=live%2Fcam" "$token")
if [ "$code" = 200 ] && wait_for api.log "(live/cam): closed: closed by the control API" 5 &&
  kill -0 "$cam_viewer" 2>/dev/null; then
  echo "ok   control API: the publication of live/cam ended; its viewer waits out the grace"
else
  fail "control API: the publication: $code, $(tail -3 api.log)"
fi
# Tokens guessed one after another: after the second wrong one an address
# waits (0.5 s, doubling to 8 s) and is answered 429 with Retry-After at
# once meanwhile, its right token too; each counted, a few lines logged.
codes=$(for i in $(seq 30); do api POST "viewer=$id" "guess-$i-of-the-token-xxxxxxx"; echo; done | sort | uniq -c | tr -s ' \n' ' ')
right=$(curl -s -o /dev/null -D - -X POST -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/api/close?viewer=999999" | tr -d '\r' | sed -n 's/^HTTP[^ ]* \([0-9]*\).*/\1/p; s/^Retry-After: //p' | tr '\n' ' ')
counted=$(curl -s "http://127.0.0.1:$port/metrics" | sed -n 's/^flvpack_refused_total{reason="api_token"} //p')
lines=$(grep -c "control API: wrong or missing token" api.log)
n401=$(echo "$codes" | grep -o '[0-9]* 401' | cut -d' ' -f1)
n429=$(echo "$codes" | grep -o '[0-9]* 429' | cut -d' ' -f1)
if [ "${n401:-0}" -ge 1 ] && [ "${n429:-0}" -ge 20 ] && [ $((n401 + n429)) = 30 ] &&
  [ "${right%% *}" = 429 ] && [ "$counted" = $((2 + 30 + 1)) ] && [ "$lines" -le 6 ]; then
  echo "ok   control API, 30 guessed tokens at once: $n401 heard (401), $n429 told to wait (429);" \
    "the right token meanwhile: 429, Retry-After ${right#* }s; $counted counted, $lines lines logged"
else
  fail "control API, guessed tokens: $codes; right token: $right; counted $counted; $lines lines"
fi
signal_own -KILL "$publisher" "$cam_viewer"
stop_server api.log
# From an address that may not read /streams: 403, token or not (a
# namespace of the test's own, where 10.9.0.1 is this machine's).
out=$(unshare -n bash -s "$flvpack" "$(free_port)" "$token" 2>&1 <<'NS'
ip link set lo up
ip addr add 10.9.0.1/32 dev lo
printf '%s\n' "$3" > api-ns.token
"$1" serve --listen "0.0.0.0:$2" --rtmp 127.0.0.1:0 --api-token-file api-ns.token 2> api-ns.log &
pid=$!
for i in $(seq 50); do grep -q "serving on" api-ns.log && break; sleep 0.1; done
for from in 127.0.0.1 10.9.0.1; do
  printf '%s ' "$(curl -s -o /dev/null -w '%{http_code}' --interface $from -X POST \
    -H "Authorization: Bearer $3" "http://10.9.0.1:$2/api/close?viewer=1")"
done
kill -INT $pid
wait $pid
NS
)
[ "$out" = "404 403 " ] && echo "ok   control API from another address: 403 (from this machine: 404, no viewer 1)" ||
  fail "control API from elsewhere: $out"
finish "hook tests"
