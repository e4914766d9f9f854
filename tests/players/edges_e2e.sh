#!/usr/bin/env bash
# edges_e2e.sh FLVPACK WORKDIR
#
# The edge tier that pulls RTMP from `flvpack serve` as its origin: two
# nginx-rtmp edges (`pull rtmp://ORIGIN/live;`), each in a network
# namespace of its own on a bridge with the origin's (this script runs in a
# namespace of its own too, so nothing here is reachable from outside and
# the well-known ports are free). Players at the edges are FFmpeg:
#   - each edge pulls the stream once, whatever its players: the origin
#     counts one RTMP viewer per edge;
#   - a player that joins an edge late decodes from a key frame (the edge
#     has the sequence headers);
#   - the origin restarting (Ctrl-C, then started again) makes the edges
#     pull again; their players go on across it (nginx closes them; they
#     play again, as players do), each run of pictures from a key frame,
#     and a player joining an edge afterwards plays.
# Every picture decoded must be one of the source's.
#
# (node-media-server's relay pull is not here: it drops the messages that
# come in the same read as NetStream.Play.Start, because its pull becomes
# the stream's publisher only once the play's promise has resolved. An
# origin that sends the stream's header at once, as every origin does,
# loses it there whenever TCP brings both in one read, and the relay's late
# joiners cannot decode: it happens under load, not every time.)
set -uo pipefail
if [ -z "${FLVPACK_IN_NETNS:-}" ]; then
  FLVPACK_IN_NETNS=1 exec unshare -n -m "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/common.sh" "$1" "$2"
check=(python3 "$players/live_check.py")
trap stop_started EXIT

test_source src.mp4 8 -bf 2
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5

# The bridge, the origin on it at 10.77.0.1, and an edge namespace per
# edge at 10.77.0.1N, each held by a process of its own (`in N CMD...`
# runs CMD there).
origin=10.77.0.1
ip link add fp-br type bridge
ip addr add "$origin/24" dev fp-br
ip link set fp-br up
holders=()
for n in 1 2; do
  unshare -n sleep 600 &
  holders[n]=$!
  started+=("$!")
  # (Once it has a namespace of its own: unshare runs before the exec.)
  for _ in $(seq 100); do
    [ "$(readlink "/proc/${holders[n]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  ip link add "fp-edge$n" type veth peer name eth0 netns "${holders[n]}" ||
    { fail "no veth pair for edge $n"; finish "edge tier tests"; }
  ip link set "fp-edge$n" master fp-br up
  nsenter -t "${holders[n]}" -n sh -c \
    "ip link set lo up && ip addr add 10.77.0.1$n/24 dev eth0 && ip link set eth0 up" ||
    fail "edge $n: no address"
done
at_edge() {
  local n=$1
  shift
  nsenter -t "${holders[n]}" -n "$@"
}
# at_edge_bg N CMD...: the same in the background, $! being CMD itself
# (nsenter execs it), so that stop_started reaches it.
at_edge_bg() {
  local n=$1
  shift
  nsenter -t "${holders[n]}" -n "$@" &
}

# The origin: a stream of the command line, played as live/cam.
start_origin() {
  "$flvpack" serve --listen 127.0.0.1:8080 --rtmp "$origin:1935" --loop cam=src.mp4 2>> "$1" &
  server=$!
  started+=("$server")
  wait_for "$1" "taking RTMP publishers" 10 || fail "the origin did not start: $(tail -3 "$1")"
}
start_origin origin.log

# Edges 1 and 2: nginx-rtmp, pulling on a player's demand and pulling again
# a second after the origin is lost; players wait for a key frame.
for n in 1 2; do
  mkdir -p "nginx$n/t"
  cat > "nginx$n/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
worker_processes 1; daemon off; master_process off; error_log stderr info; pid $PWD/nginx$n/nginx.pid;
events { worker_connections 256; }
rtmp { server { listen 1935; access_log off; chunk_size 4096;
  application live { live on; wait_key on; wait_video on;
    pull rtmp://$origin:1935/live; pull_reconnect 1s; } } }
http { access_log off; client_body_temp_path $PWD/nginx$n/t/b; proxy_temp_path $PWD/nginx$n/t/p;
  fastcgi_temp_path $PWD/nginx$n/t/f; uwsgi_temp_path $PWD/nginx$n/t/u; scgi_temp_path $PWD/nginx$n/t/s; }
EOF
  at_edge_bg "$n" nginx -p "$PWD/nginx$n" -c "$PWD/nginx$n/nginx.conf" > "nginx$n.log" 2>&1
  started+=("$!")
done
for n in 1 2; do
  at_edge "$n" python3 - 1935 <<'PY' || fail "edge $n did not start"
import sys, time
port, deadline = int(sys.argv[1]), time.monotonic() + 10
while time.monotonic() < deadline:
    if any(int(l.split()[1].split(":")[1], 16) == port and l.split()[3] == "0A"
           for l in open("/proc/net/tcp").readlines()[1:]):
        sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
PY
done

# play N NAME FRAMES: an FFmpeg player at edge N, in the background
# ($player), writing NAME.md5 until it has FRAMES pictures (60 s at most).
play() {
  at_edge_bg "$1" timeout -k 3 60 "${ff[@]}" -i rtmp://127.0.0.1:1935/live/cam -map 0:v -frames:v "$3" \
    -fps_mode passthrough -autoscale 0 -f framemd5 "$2.md5" 2> "$2.err"
  player=$!
  started+=("$player")
}
# watch N NAME FRAMES: a player at edge N that plays again whenever its
# stream ends, as players do (10 times at most, half a second apart),
# until it has FRAMES pictures: NAME.K.md5 of each try, in the
# background ($player, the leader of a process group of its own, which is
# stopped at exit).
groups=()
watch() {
  at_edge_bg "$1" setsid bash -c '
    name=$1 url=$2 want=$3 got=0
    shift 3
    for try in 1 2 3 4 5 6 7 8 9 10; do
      timeout -k 3 60 "$@" -i "$url" -map 0:v -frames:v $((want - got)) \
        -fps_mode passthrough -autoscale 0 \
        -f framemd5 "$name.$try.md5" 2>> "$name.err"
      got=$((got + $(grep -vc "^#" "$name.$try.md5")))
      [ "$got" -ge "$want" ] && exit 0
      sleep 0.5
    done
    exit 1' watch "$2" rtmp://127.0.0.1:1935/live/cam "$3" "${ff[@]}"
  player=$!
  groups+=("$player")
}
stop_groups() {
  local g
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null; done
  return 0
}
trap 'stop_groups; stop_started' EXIT
# judge NAME PID: the player ended well, and its pictures are runs of the
# source's, each from a key frame. (Times pass through as they come:
# FFmpeg would drop or repeat pictures to keep a constant rate where they
# start again.)
judge() {
  wait "$2" || fail "$1: FFmpeg: $(head -3 "$1.err")"
  if why=$("${check[@]}" runs src.md5 "$1.md5" 25 2>&1); then
    echo "ok   $1: $why"
  else
    fail "$1: $why"
  fi
}

# Through the restart: a player at each edge for 750 pictures (30 s of
# the stream; the origin restarts about 8 s in, later on a loaded machine).
for n in 1 2; do
  watch "$n" "edge$n-through" 750
  through[n]=$player
done

# pulling WHAT: until the origin counts 2 RTMP viewers, one per edge (15 s
# at most), said as WHAT.
pulling() {
  local i ms
  for ((i = 0; i < 150; i++)); do
    curl -s http://127.0.0.1:8080/metrics > metrics.txt
    if grep -q '^flvpack_viewers{protocol="rtmp"} 2$' metrics.txt; then
      ms=$((($(date +%s%N) - since) / 1000000))
      echo "ok   $1 (${ms} ms)"
      return
    fi
    sleep 0.1
  done
  fail "$1: the origin's viewers: $(grep flvpack_viewers metrics.txt)"
}
# play_each NAME FRAMES: a player at each edge for FRAMES, judged.
play_each() {
  local n players=()
  for n in 1 2; do
    play "$n" "edge$n-$1" "$2"
    players[n]=$player
  done
  for n in 1 2; do judge "edge$n-$1" "${players[n]}"; done
}
since=$(date +%s%N)
pulling "the edges pull from the origin"

# Late joiners, 3 s on: a second player at each edge.
sleep 3
play_each late 50
since=$(date +%s%N)
pulling "the origin has one RTMP viewer per edge, with two players at each"

# The origin restarts. nginx-rtmp closes its players when it loses the
# origin (after a crash too), and they play again, which has it pull
# again.
stop_server origin.log
echo "--- restart" >> origin.log
start_origin origin.log
since=$(date +%s%N)
pulling "the edges pulled again once the origin was back"
play_each after 50
# Each went on across the restart, in a second play; each play's
# pictures are runs of the source's from a key frame. (Judged play by
# play: the first may end where the source's loop does, and the second
# begin where it begins.)
for n in 1 2; do
  wait "${through[n]}" || fail "edge$n-through: FFmpeg: $(head -3 "edge$n-through.err")"
  tries=$(ls "edge$n-through".*.md5 | wc -l)
  [ "$tries" = 2 ] || fail "edge$n-through: $tries plays across the origin's restart, not 2"
  for k in $(seq "$tries"); do
    if why=$("${check[@]}" runs src.md5 "edge$n-through.$k.md5" 25 2>&1); then
      echo "ok   edge$n-through, play $k of $tries: $why"
    else
      fail "edge$n-through, play $k: $why"
    fi
  done
done
stop_server origin.log
finish "edge tier tests"
