#!/usr/bin/env bash
# rtmp_play_e2e.sh FLVPACK WORKDIR
#
# RTMP play from serve's ingest listener, by the players edges and people
# use: FFmpeg (ffprobe; ffmpeg decoding a run of the source's pictures),
# GStreamer's rtmpsrc (librtmp) and rtmp2src, rtmpdump (librtmp's own
# client) and VLC (as an unprivileged user: it refuses root). A stream of the command line
# plays as live/NAME, a published one as APP/NAME; an unknown stream is
# refused at once; with --play-secret the stream's HTTP-FLV token signs
# its RTMP play; a stream that ends tells its players. Every server is
# stopped with Ctrl-C and must exit 0.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

trap stop_started EXIT

test_source src.mp4 6
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5

serve_ingest play.log --loop s=src.mp4
url="rtmp://127.0.0.1:$rtmp/live/s"
codecs=$(timeout 15 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$url" | sort | tr '\n' ' ')
[ "$codecs" = "aac h264 " ] && echo "ok   ffprobe $url: $codecs" || fail "ffprobe $url: '$codecs'"
# While one plays, /streams and /metrics count it as an RTMP viewer.
timeout -k 3 15 "${ff[@]}" -i "$url" -t 3 -f null - 2> counted.err &
player=$!
started+=("$player")
for _ in $(seq 50); do
  curl -s "http://127.0.0.1:$port/streams" | grep -q '"protocol":"rtmp"' && break
  sleep 0.1
done
curl -s "http://127.0.0.1:$port/streams" > streams.json
curl -s "http://127.0.0.1:$port/metrics" > metrics.txt
if grep -q '"protocol":"rtmp"' streams.json && grep -q '^flvpack_viewers{protocol="rtmp"} 1$' metrics.txt &&
  grep -q '^flvpack_viewers{protocol="http"} 0$' metrics.txt; then
  echo "ok   a player in /streams and /metrics: protocol rtmp"
else
  fail "a player's protocol: $(cat streams.json) $(grep flvpack_viewers metrics.txt)"
fi
wait "$player" || fail "the counted player: $(head -3 counted.err)"
decoded ffmpeg "$url" 3 60
for src in rtmpsrc rtmp2src; do
  if timeout -k 3 30 gst-launch-1.0 -q "$src" location="$url" ! flvdemux name=d d.video ! queue ! \
    h264parse ! avdec_h264 ! fakesink num-buffers=50 > "$src.log" 2>&1; then
    echo "ok   GStreamer $src: 50 pictures decoded"
  else
    fail "GStreamer $src: $(tail -3 "$src.log")"
  fi
done

# rtmpdump --live saves what it plays: a run of the source's pictures.
# (It plays on until stopped: SIGINT after 4 s, which it answers by
# closing the file.)
timeout -s INT -k 3 4 rtmpdump --live -q -r "$url" -o rtmpdump.flv 2> rtmpdump.err
decoded rtmpdump rtmpdump.flv 100 50
# VLC (its RTMP is libavformat's), stream-copied to MPEG-TS.
vlc_copy "$url" vlc.ts
decoded vlc vlc.ts 100 50

# An unknown stream: refused at once (an edge retries on the answer).
start=$(date +%s%N)
timeout 10 ffprobe -v error "rtmp://127.0.0.1:$rtmp/live/nope" > nope.err 2>&1 &&
  fail "an unknown stream played"
ms=$((($(date +%s%N) - start) / 1000000))
if grep -q "play live/nope refused: no such stream" play.log && [ "$ms" -lt 3000 ]; then
  echo "ok   an unknown stream: NetStream.Play.StreamNotFound after $ms ms"
else
  fail "an unknown stream: $ms ms, $(tail -2 play.log)"
fi

stop_server play.log

# A published stream plays as APP/NAME; when it ends (its publisher gone,
# the grace over), its player is told and ends too.
serve_ingest published.log --publish-grace 1
timeout -k 3 30 "${ff[@]}" -re -i src.mp4 -c copy -f flv "rtmp://127.0.0.1:$rtmp/live/cam" 2> pub.log &
publisher=$!
started+=("$publisher")
wait_for published.log "live/cam: published" 10 || fail "not published: $(tail -3 pub.log)"
decoded published "rtmp://127.0.0.1:$rtmp/live/cam" 2 40
timeout -k 3 30 "${ff[@]}" -i "rtmp://127.0.0.1:$rtmp/live/cam" -f null - 2> until-end.err &
player=$!
started+=("$player")
wait "$publisher"
start=$(date +%s)
if wait "$player"; then
  echo "ok   the stream ended: its player was told and ended by itself after $(($(date +%s) - start)) s"
else
  fail "the player of an ended stream: $(tail -3 until-end.err)"
fi
stop_server published.log

# With --play-secret: the token of the stream's HTTP-FLV URL signs its
# RTMP play; none is refused with Play.Failed.
secret=play-secret-of-24-chars!
serve_ingest signed.log --loop --play-secret "$secret" s=src.mp4
query=$(python3 -c 'import hmac, hashlib, sys, time; p = "/s.flv?expires=%d" % (time.time() + 60); print(p.split("?")[1] + "&token=" + hmac.new(sys.argv[1].encode(), p.encode(), hashlib.sha256).hexdigest())' "$secret")
decoded signed "rtmp://127.0.0.1:$rtmp/live/s?$query" 2 40
timeout 10 ffprobe -v error "rtmp://127.0.0.1:$rtmp/live/s" > unsigned.err 2>&1 &&
  fail "a play without a token played"
grep -q "play live/s refused: no good play token" signed.log &&
  echo "ok   without a token: NetStream.Play.Failed" || fail "without a token: $(tail -2 signed.log)"
stop_server signed.log

finish "RTMP play tests"
