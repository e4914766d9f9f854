#!/usr/bin/env bash
# containers_e2e.sh FLVPACK WORKDIR
#
# `flvpack mux -i` on inputs demuxed by libavformat: MP4 (B-frames, edit
# list), MKV, MPEG-TS and FLV, with AAC or MP3; two inputs; -an/-vn. Each
# packet's stream, decoding and presentation time must equal those of
# `ffmpeg -i IN -c copy -f flv` on the same input (within the 1 ms of
# rounding), and the decoded video and audio those of the source. Codecs
# that FLV cannot carry here give one line naming them, and no output.
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
trap stop_started EXIT

src=(-f lavfi -i "testsrc2=size=320x240:rate=25:duration=3"
     -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" -pix_fmt yuv420p)
"${ff[@]}" "${src[@]}" -c:v libx264 -c:a aac -b:a 96k bframes.mp4       # B-frames, edit list
"${ff[@]}" -i bframes.mp4 -c copy bframes.mkv
"${ff[@]}" -i bframes.mp4 -c copy -f mpegts bframes.ts
# Slices after a picture's first come behind 3-byte start codes in MPEG-TS
# (Annex B as x264 writes it): the command widens them before packing.
"${ff[@]}" "${src[@]}" -c:v libx264 -x264-params slices=4 -c:a aac -b:a 96k -f mpegts slices.ts
"${ff[@]}" "${src[@]}" -c:v libx264 -bf 0 -c:a libmp3lame -b:a 96k mp3.mp4
"${ff[@]}" -i mp3.mp4 -c copy mp3.flv
"${ff[@]}" -i bframes.mp4 -map 0:v -c copy videoonly.mp4
"${ff[@]}" -i bframes.mp4 -map 0:a -c copy audioonly.m4a

# Per packet: stream (0 video, 1 audio), dts and pts in ms.
packets() {
  ffprobe -v error -show_entries packet=codec_type,dts,pts -of csv=p=0 "$1" |
    awk -F, '$1 == "video" || $1 == "audio" { print ($1 == "video" ? 0 : 1), $3, $2 }'
}
# FLV-A FLV-B: each stream's packets equal up to 1 ms per time (the order
# across streams may differ where rounding makes two times equal).
same_packets() {
  for s in 0 1; do
    paste -d' ' <(packets "$1" | awk -v s=$s '$1 == s') <(packets "$2" | awk -v s=$s '$1 == s') |
      awk -v s=$s 'NF != 6 || ($2 - $5) > 1 || ($5 - $2) > 1 || ($3 - $6) > 1 || ($6 - $3) > 1 {
             print "stream " s " packet " NR ": " $0; bad = 1; exit }
           END { exit bad }' || return 1
  done
}
# Tracks interleaved by decoding time: no packet more than 1 ms before the
# one ahead of it.
interleaved() {
  packets "$1" | awk 'NR > 1 && $2 < last - 1 { print "packet " NR ": " $0 " after " last; bad = 1; exit }
                      { if ($2 > last || NR == 1) last = $2 } END { exit bad }'
}
decoded() { "${ff[@]}" -i "$1" -map "0:$2" -f md5 -; }

# name inputs...  (then the reference is ffmpeg on the same inputs)
check() {
  local name=$1
  shift
  local args=() refargs=()
  for i in "$@"; do
    case "$i" in
      -an|-vn) args+=("$i"); refargs+=("$i") ;;
      *) args+=(-i "$i"); refargs+=(-i "$i") ;;
    esac
  done
  if ! "$flvpack" mux "${args[@]}" -o "$name.flv" 2> "$name.log"; then
    fail "$name: flvpack failed: $(cat "$name.log")"
    return
  fi
  "${ff[@]}" "${refargs[@]}" -c copy -f flv "ref-$name.flv"
  [ "$(packets "$name.flv" | wc -l)" = "$(packets "ref-$name.flv" | wc -l)" ] ||
    fail "$name: $(packets "$name.flv" | wc -l) packets, FFmpeg's FLV has $(packets "ref-$name.flv" | wc -l)"
  same_packets "$name.flv" "ref-$name.flv" > "$name.diff" ||
    fail "$name: packet times differ from FFmpeg's: $(cat "$name.diff")"
  interleaved "$name.flv" > "$name.order" || fail "$name: not interleaved: $(cat "$name.order")"
  for s in v a; do
    want=$(decoded "ref-$name.flv" "$s" 2>/dev/null || true)
    got=$(decoded "$name.flv" "$s" 2>/dev/null || true)
    [ "$want" = "$got" ] || fail "$name: decoded $s differs"
  done
  echo "ok   $name"
}
check mp4-bframes-aac bframes.mp4
check mkv-bframes-aac bframes.mkv
check ts-bframes-aac bframes.ts
check ts-slices slices.ts
check mp4-mp3 mp3.mp4
check flv-mp3 mp3.flv
check two-inputs videoonly.mp4 audioonly.m4a
check audio-dropped bframes.mp4 -an
check video-dropped bframes.mkv -vn

# MPEG-TS through a pipe: the same packets as from the file.
if "$flvpack" mux -i - -o ts-pipe.flv < bframes.ts 2> ts-pipe.log; then
  same_packets ts-pipe.flv ref-ts-bframes-aac.flv > ts-pipe.diff ||
    fail "ts-pipe: packet times differ from FFmpeg's: $(cat ts-pipe.diff)"
  echo "ok   ts-pipe"
else
  fail "ts-pipe: $(cat ts-pipe.log)"
fi

# Codecs beyond H.264, AAC and MP3: carried as enhanced FLV, or refused in
# one line naming the codec and what to do.
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx265 -x265-params log-level=0 hevc.mp4
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libvpx-vp9 -deadline realtime vp9.webm
"${ff[@]}" "${src[@]}" -t 1 -c:v libx264 -c:a libopus opus.mkv
"${ff[@]}" "${src[@]}" -t 1 -c:v libx264 -c:a ac3 ac3.mkv
refused() {  # name "expected text" args...
  local name=$1 text=$2
  shift 2
  if "$flvpack" mux "$@" -o "refused-$name.flv" 2> "refused-$name.log"; then
    fail "refused/$name: exit status 0"
  fi
  grep -qF -- "$text" "refused-$name.log" || fail "refused/$name: '$(cat "refused-$name.log")'"
  [ "$(wc -l < "refused-$name.log")" = 1 ] || fail "refused/$name: not one line"
  ls "refused-$name.flv"* >/dev/null 2>&1 && fail "refused/$name: output left behind"
  echo "ok   refused/$name"
}
# HEVC (MP4) and VP9 (WebM) become enhanced FLV: a sequence start of the
# codec's FourCC first (enhanced_e2e has FFmpeg 8.1 decode them); Opus
# beside H.264 is refused, as are codecs FLV does not carry here.
for f in hevc.mp4:hvc1 vp9.webm:vp09; do
  "$flvpack" mux -i "${f%%:*}" -o "carried-${f%%:*}.flv" 2> "carried-${f%%:*}.log" ||
    fail "carried/${f%%:*}: $(cat "carried-${f%%:*}.log")"
  verdict "carried/${f%%:*}" "carried-${f%%:*}.flv" "${f##*:}" <<'PY'
import sys
d, fourcc = open(sys.argv[1], "rb").read(), sys.argv[2].encode()
at, first = 13, None
while at + 11 <= len(d):
    size = int.from_bytes(d[at + 1:at + 4], "big")
    if d[at] == 9:
        first = d[at + 11:at + 16]
        break
    at += 15 + size
if first is None or first[0] != 0x90 or first[1:5] != fourcc:
    print(f"first video tag {first!r}"); sys.exit(1)
print(f"its first video tag the {fourcc.decode()} sequence start")
PY
done
refused opus "Opus goes with HEVC, AV1 or VP9 video here" -i opus.mkv
refused ac3 "-c:a aac" -i ac3.mkv
refused missing "cannot open" -i does-not-exist.mp4
# ...and taken when the user drops that track.
"$flvpack" mux -i opus.mkv -an -o opus-dropped.flv 2>/dev/null || fail "opus with -an: refused"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 opus-dropped.flv)" = h264 ] ||
  fail "opus with -an: not the video alone"

# Live sources: MPEG-TS from FFmpeg at real time over UDP, TCP and SRT on
# loopback. Ctrl-C ends the recording: exit 0 and a complete, playable file.
live() {  # NAME INPUT-URL SENDER-URL
  local name=$1 input=$2 target=$3
  "$flvpack" mux -i "$input" -o "$name.flv" 2> "$name.log" &
  local recorder=$!
  started+=("$recorder")
  # The sender starts again while the recorder does not listen yet (TCP,
  # SRT): a connection refused ends it at once.
  local sender=0 waited=0
  for _ in $(seq 150); do  # up to 15 s for 4 s of recording
    if [ "$sender" = 0 ] || ! kill -0 "$sender" 2>/dev/null; then
      # (Its status is that refusal: under set -e a bare wait would end the
      # script and leave the recorder running.)
      if [ "$sender" != 0 ]; then wait "$sender" 2>/dev/null || true; fi
      "${ff[@]}" -re "${src[@]/duration=3/duration=20}" -c:v libx264 -preset veryfast -bf 2 \
        -g 25 -c:a aac -f mpegts "$target" 2>/dev/null &
      sender=$!
    fi
    # (The file is written a megabyte at a time: its size says little.)
    ls "$name".flv.partial-* >/dev/null 2>&1 &&
      waited=$((waited + 1))
    [ "$waited" -ge 40 ] && break  # 4 s after the recorder opened its output
    sleep 0.1
  done
  kill -INT "$recorder"
  local rc=0
  wait "$recorder" || rc=$?
  signal_own -TERM "$sender"
  wait "$sender" 2>/dev/null || true
  [ "$rc" = 0 ] || { fail "$name: exit $rc after Ctrl-C: $(cat "$name.log")"; return; }
  ls "$name".flv.partial-* >/dev/null 2>&1 && fail "$name: a partial file was left"
  local frames
  frames=$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames \
             -of csv=p=0 "$name.flv" 2>/dev/null || echo 0)
  [ "${frames:-0}" -ge 25 ] || fail "$name: the recording has ${frames:-no} decodable frames"
  "${ff[@]}" -i "$name.flv" -f null - 2> "$name-decode.log" || fail "$name: the recording does not decode"
  grep -q "recording stopped" "$name.log" || fail "$name: summary does not say the recording stopped"
  echo "ok   $name recording ($frames frames)"
}
port=$(free_port)
live live-udp "udp://127.0.0.1:$port" "udp://127.0.0.1:$port?pkt_size=1316"
port=$(free_port)
live live-tcp "tcp://127.0.0.1:$port?listen=1" "tcp://127.0.0.1:$port"
port=$(free_port)
live live-srt "srt://127.0.0.1:$port?mode=listener" "srt://127.0.0.1:$port?mode=caller&pkt_size=1316"

# A camera over RTSP: GStreamer's RTSP server, recorded for 4 s, stopped
# with Ctrl-C.
port=$(free_port)
/usr/bin/python3 "$players/rtsp_server.py" "$port" > rtsp-server.log 2>&1 &
server=$!
for _ in $(seq 100); do grep -q ready rtsp-server.log && break; sleep 0.1; done
"$flvpack" mux -i "rtsp://127.0.0.1:$port/test" -o live-rtsp.flv 2> live-rtsp.log &
recorder=$!
for _ in $(seq 150); do
  ls live-rtsp.flv.partial-* >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 4
kill -INT "$recorder"
rc=0
wait "$recorder" || rc=$?
signal_own -TERM "$server"
wait "$server" 2>/dev/null || true
frames=$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames \
           -of csv=p=0 live-rtsp.flv 2>/dev/null || echo 0)
if [ "$rc" = 0 ] && [ "${frames:-0}" -ge 25 ] && "${ff[@]}" -i live-rtsp.flv -f null - 2>/dev/null; then
  echo "ok   live-rtsp recording ($frames frames)"
else
  fail "live-rtsp: exit $rc, ${frames:-no} frames: $(cat live-rtsp.log rtsp-server.log)"
fi

finish "container checks"
