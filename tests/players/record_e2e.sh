#!/usr/bin/env bash
# record_e2e.sh FLVPACK WORKDIR
#
# serve --record: FFmpeg publishes 23 s of a B-frame stream, recorded in
# 5 s segments: each file decodes from its first frame (a key frame), the
# frames of all of them together are the source's, in order, none lost or
# doubled, and each file's duration is its own. A publisher that comes back
# within the grace, and new parameter sets, each begin a new file. kill -9
# while recording leaves a .part that the next start completes. A full disk
# (a small tmpfs, in a mount namespace of the test's own) stops the
# recording with one line while a viewer's stream goes on. So does a disk
# that stops answering (an ext4 image of the test's own, frozen with
# fsfreeze): the queue fills, the viewer does not notice, and the recording
# begins again once the disk is back. Every server is stopped with Ctrl-C
# and must exit 0.
set -uo pipefail
if [ -z "${FLVPACK_IN_MOUNTNS:-}" ]; then
  FLVPACK_IN_MOUNTNS=1 exec unshare -m "$0" "$@"
fi
source "$(dirname "$0")/common.sh" "$1" "$2"
# (A frozen disk is thawed whatever happens: a process blocked on it could
# not even be killed.)
trap 'fsfreeze -u "$work/slow" 2>/dev/null; stop_started' EXIT

test_source src.mp4 23 -bf 2
"${ff[@]}" -i src.mp4 -map 0:v -autoscale 0 -f framemd5 src.md5

# publish SECONDS-OF-SOURCE [NAME]: FFmpeg publishes src.mp4 (-re), in the
# background ($publisher).
publish() {
  timeout -k 3 60 "${ff[@]}" -re -t "$1" -i src.mp4 -c copy -f flv \
    "rtmp://127.0.0.1:$rtmp/live/${2:-cam}" 2>> publish.log &
  publisher=$!
  started+=("$publisher")
}
# recorded DIR: the finished files under DIR, in order.
recorded() { find "$1" -name '*.flv' | sort; }

# 1. Segments of 5 s, each told to a backend (--on-record).
backend_port=$(free_port)
python3 "$players/hook_backend.py" "$backend_port" backend.jsonl 2> backend.err &
started+=("$!")
wait_listening "$backend_port" 10 || fail "the backend did not start: $(cat backend.err)"
serve_ingest seg.log --record rec --record-segment 5 --publish-grace 1 \
  --on-record "http://127.0.0.1:$backend_port/allow"
publish 23
wait "$publisher"
wait_for seg.log "publisher gone; stream ended" 10
wait_for seg.log "recorded .*(3\." 5 || true
for _ in $(seq 50); do [ "$(grep -c '"event": "record"' backend.jsonl)" -ge 5 ] && break; sleep 0.1; done
stop_server seg.log
files=$(recorded rec | tr '\n' ' ')
for f in $files; do
  "${ff[@]}" -v error -i "$f" -map 0:v -autoscale 0 -f framemd5 "$f.md5" 2> "$f.err"
done
verdict "5 s segments" $files <<'PY'
import json, subprocess, sys
files = sys.argv[1:]
def md5s(path):
    return [l.rsplit(",", 1)[1].strip() for l in open(path) if not l.startswith("#")]
src = md5s("src.md5")
got, durations, errors = [], [], []
for f in files:
    got += md5s(f + ".md5")
    if open(f + ".err").read().strip():
        errors.append(f)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_frames",
                            "-read_intervals", "%+#1", "-show_entries", "frame=key_frame:format_tags=",
                            "-show_entries", "format=duration", "-of", "json", f],
                           capture_output=True, text=True).stdout
    p = json.loads(probe)
    if p["frames"][0]["key_frame"] != 1:
        errors.append(f + " (first frame not a key frame)")
    durations.append(float(p["format"]["duration"]))
if len(files) != 5 or errors or got != src:
    sys.exit(f"{len(files)} files, errors {errors}, {len(got)} frames of {len(src)}"
             f" ({'equal' if got == src else 'not the source'})")
if any(abs(d - 5) > 0.3 for d in durations[:-1]):
    sys.exit(f"durations {durations}")
print(f"{len(files)} files of {', '.join(f'{d:.2f}' for d in durations)} s; their "
      f"{len(got)} frames together are the source's, in order")
PY
grep -q "\.part" <(find rec) && fail "5 s segments: a .part left: $(find rec -name '*.part')"
verdict "--on-record" $files <<'PY'
import json, os, sys
told = [json.loads(l)["event"] for l in open("backend.jsonl")]
told = [e for e in told if e and e["event"] == "record"]
paths = [e["path"] for e in told]
if paths != sys.argv[1:] or any(e["bytes"] != os.path.getsize(e["path"]) for e in told):
    sys.exit(f"told {paths}, recorded {sys.argv[1:]}")
print(f"the backend was told of the {len(told)} files, in order, with their sizes and durations "
      + ", ".join(f"{e['duration']:.2f}" for e in told))
PY

# 2. A publisher that comes back within the grace: a second file (one per
# publication, no segment length).
serve_ingest back.log --record back --publish-grace 5
publish 4
wait "$publisher"
publish 4
wait "$publisher"
wait_for back.log "publisher gone; stream ended" 10
stop_server back.log
n=$(recorded back | wc -l)
[ "$n" = 2 ] && echo "ok   a publisher that came back: 2 files" || fail "a publisher that came back: $n files"

# 3. New parameter sets (320x240, then 480x360): a new file, with its own
# sequence header.
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset veryfast \
  -bf 0 -g 25 -pix_fmt yuv420p -f h264 sps-a.h264
"${ff[@]}" -f lavfi -i testsrc2=size=480x360:rate=25:duration=2 -c:v libx264 -preset veryfast \
  -bf 0 -g 25 -pix_fmt yuv420p -f h264 sps-b.h264
cat sps-a.h264 sps-b.h264 > sps.h264
serve sps.log --record sps sps=sps.h264
wait_for sps.log "sps: recorded .*480\|recorded .*sps/.*" 15
for _ in $(seq 100); do [ "$(recorded sps | wc -l)" -ge 2 ] && break; sleep 0.1; done
stop_server sps.log
sizes=$(for f in $(recorded sps); do
  ffprobe -v error -select_streams v -show_entries stream=width -of csv=p=0 "$f"; done | tr '\n' ' ')
[ "$sizes" = "320 480 " ] && echo "ok   new parameter sets: a new file (widths $sizes)" ||
  fail "new parameter sets: widths '$sizes'"

# 4. kill -9 while a file is written; the next start completes it.
serve_ingest crash.log --record crash
publish 23
for _ in $(seq 100); do [ -n "$(find crash -name '*.flv.part' -size +100k)" ] && break; sleep 0.1; done
kill -KILL "$server"
wait "$server" 2>/dev/null
signal_own -KILL "$publisher"
part=$(find crash -name '*.flv.part')
serve_ingest crash2.log --record crash
done_line=$(grep "completed" crash2.log)
stop_server crash2.log
file=${part%.part}
if [ -n "$part" ] && [ -s "$file" ] && [ ! -e "$part" ] &&
  "${ff[@]}" -v error -i "$file" -f null - 2> crash.err && [ ! -s crash.err ]; then
  echo "ok   kill -9: the next start completed it: $(echo "$done_line" | sed 's/.*flvpack: //')"
else
  fail "kill -9: '$part' -> $(ls crash/live/cam 2>&1); $(head -3 crash.err 2>/dev/null) $done_line"
fi

# 5. A full disk: a 256 KiB tmpfs fills (the stream is about 50 KB/s); the
# recording stops with one line, the viewer's stream goes on.
mkdir -p full
mount -t tmpfs -o size=256k tmpfs full || fail "cannot mount a tmpfs"
serve_ingest full.log --record full --record-segment 2
publish 12
wait_for full.log "live/cam: published" 10
curl -s -m 8 -o viewer.flv "http://127.0.0.1:$port/live/cam.flv"
wait "$publisher"
stop_server full.log
umount full
lines=$(grep -c "recording stopped" full.log)
fails=$(grep -c "recording stopped: No space left on device" full.log)
"${ff[@]}" -v error -i viewer.flv -f null - 2> viewer.err
frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames \
  -of csv=p=0 viewer.flv)
if [ "$fails" -ge 1 ] && [ "$lines" -le 6 ] && [ ! -s viewer.err ] && [ "${frames:-0}" -ge 150 ]; then
  echo "ok   a full disk: \"$(grep -m1 'recording stopped' full.log | sed 's/.*flvpack: //')\" ($lines line(s)); the viewer decoded $frames pictures"
else
  fail "a full disk: $fails/$lines lines, viewer $frames pictures, $(head -2 viewer.err)"
fi
# 6. A disk that stops answering. Writes to a frozen file system block until
# it is thawed, as those to a disk that stalls (a hung NFS server, a dying
# drive) do: the limit of slow. The recording's queue (256 KiB here, about
# 5 s of this stream) fills while a viewer watches; it is thawed after 7 s.
truncate -s 32M slow.img && mkfs.ext4 -q slow.img && mkdir -p slow &&
  mount -o loop slow.img slow || fail "cannot mount an ext4 image"
serve_ingest slow.log --record slow --record-segment 2 --record-queue 256K
publish 18
wait_for slow.log "live/cam: published" 10
timeout -k 2 20 python3 - "$port" > slow-viewer.txt 2>&1 <<'PY' &
# The viewer: video tags and the longest wait between two, over 14 s.
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /live/cam.flv HTTP/1.0\r\n\r\n")  # the body ends at close: bare FLV
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(65536)
buf = buf.split(b"\r\n\r\n", 1)[1]
pos, video, longest, seen, end = 13, 0, 0.0, time.monotonic(), time.monotonic() + 14
s.settimeout(3)
while time.monotonic() < end:
    while len(buf) - pos >= 15:
        size = int.from_bytes(buf[pos + 1:pos + 4], "big")
        if len(buf) - pos < 15 + size:
            break
        if buf[pos] == 9:
            now = time.monotonic()
            longest, seen, video = max(longest, now - seen), now, video + 1
        pos += 15 + size
    buf, pos = buf[pos:], 0
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
print(video, f"{longest:.2f}")
PY
viewer=$!
started+=("$viewer")
sleep 3
froze=$(date +%s.%N)
fsfreeze -f slow || fail "cannot freeze the ext4 image"
wait_for slow.log "disk does not keep up" 15
noticed=$(date +%s.%N)
metrics=$(curl -s -m 3 "http://127.0.0.1:$port/metrics" | grep '^flvpack_record_failures_total')
sleep $(python3 -c "print(max(0, 7 - ($noticed - $froze)))")
fsfreeze -u slow
wait "$publisher"
wait "$viewer"
wait_for slow.log "publisher gone; stream ended" 15
stop_server slow.log
read -r video longest < slow-viewer.txt
lines=$(grep -c "recording stopped" slow.log)
files=$(recorded slow | tr '\n' ' ')
bad=""
for f in $files; do
  "${ff[@]}" -v error -i "$f" -f null - 2> "$f.err"
  [ -s "$f.err" ] && bad="$bad $f"
done
umount slow
if [ "$lines" = 1 ] && grep -q "recording again" slow.log && [ "$metrics" = "flvpack_record_failures_total 1" ] &&
  [ "${video:-0}" -ge 300 ] && python3 -c "import sys; sys.exit(not $longest < 1.0)" && [ -z "$bad" ]; then
  echo "ok   a disk that stops answering: \"$(grep -m1 'recording stopped' slow.log | sed 's/.*flvpack: //')\"" \
    "$(python3 -c "print(f'{$noticed - $froze:.1f}')") s after the freeze; \"recording again\" once thawed;" \
    "$(echo $files | wc -w) whole files; the viewer got $video video tags, waiting at most $longest s"
else
  fail "a disk that stops answering: $lines line(s), metrics '$metrics', viewer $video tags (longest $longest s)," \
    "bad files:$bad; $(grep 'record' slow.log | sed 's/.*flvpack: //' | head -8)"
fi
# 7. A record directory that lies. Before start: a .part that is a link to
# a file outside it, a .part beside the complete file of its name, parts
# that are not FLV (5000 bytes of text, 0 and 5 bytes), a FIFO. Recovery
# follows no link, replaces no file, completes only an FLV file and leaves
# the rest as they are, one line each. While recording, links at the
# names the next files would take are not followed either; a second
# server on the directory is refused; '*cam' records no live/cam (a '*'
# never crosses a '/'); a directory that cannot be written is an error at
# start.
python3 -c "open('victim.txt', 'w').write('precious\n' * 100)"
cp victim.txt victim2.txt
mkdir -p lie/live/c lie/live/cam
ln -s ../../../victim.txt lie/live/c/x.flv.part
first=$(recorded rec | head -1)
cp "$first" lie/live/c/c.flv
head -c 20000 "$(recorded rec | sed -n 2p)" > lie/live/c/c.flv.part
python3 -c "open('lie/live/c/random.flv.part', 'w').write('not a recording ' * 312 + 'xxxxxxxx')"
: > lie/live/c/zero.flv.part
printf 'FLV\001\005' > lie/live/c/five.flv.part
mkfifo lie/live/c/fifo.flv.part
before=$(md5sum victim.txt lie/live/c/c.flv | awk '{print $1}' | tr '\n' ' ')
serve_ingest lie.log --record lie --record-streams '*cam'
publish 3
wait "$publisher"
wait_for lie.log "publisher gone; stream ended" 10
stop_server lie.log
after=$(md5sum victim.txt lie/live/c/c.flv | awk '{print $1}' | tr '\n' ' ')
verdict "a record directory that lies: recovery" "$before" "$after" <<'PY'
import os, sys
d = "lie/live/c"
names = sorted(os.listdir(d))
want = ["c-1.flv", "c.flv", "fifo.flv.part", "five.flv.part", "random.flv.part",
        "x.flv.part", "zero.flv.part"]
sizes = {n: os.lstat(f"{d}/{n}").st_size for n in ("random.flv.part", "zero.flv.part", "five.flv.part")}
log = open("lie.log").read()
lines = [l for l in log.splitlines() if "left alone" in l or "left as it is" in l]
if sys.argv[1] != sys.argv[2] or names != want or sizes != {"random.flv.part": 5000,
        "zero.flv.part": 0, "five.flv.part": 5} or not os.path.islink(f"{d}/x.flv.part") \
        or len(lines) != 5 or os.path.exists("lie/live/cam") and os.listdir("lie/live/cam"):
    sys.exit(f"victim and c.flv {'kept' if sys.argv[1] == sys.argv[2] else 'CHANGED'}; {names}; "
             f"{sizes}; {len(lines)} lines: {lines}")
print("the link's target and c.flv untouched, the part beside it became c-1.flv, "
      f"{len(lines)} files left as they were with a line each "
      f"(\"{lines[0].split('flvpack: ')[-1]}\"); '*cam' recorded no live/cam")
PY
# Links at the next seconds' names in live/cam, to victim2.txt.
for s in $(seq 0 20); do
  ln -s ../../../victim2.txt "lie/live/cam/$(date -u -d "@$(($(date +%s) + s))" +%Y%m%d-%H%M%S).flv.part"
done
serve_ingest lie2.log --record lie --record-streams 'live/*'
lie2=$server
publish 4
wait_for lie2.log "live/cam: published" 10
"$flvpack" serve --listen "127.0.0.1:$(free_port)" --rtmp "127.0.0.1:$(free_port)" --record lie \
  2> second.log &
second=$!
started+=("$second")
for _ in $(seq 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
wait "$second"
second_rc=$?
wait "$publisher"
wait_for lie2.log "publisher gone; stream ended" 10
server=$lie2
stop_server lie2.log
made=$(find lie/live/cam -name '*.flv' -type f)
if cmp -s victim2.txt victim.txt && [ -n "$made" ] && "${ff[@]}" -v error -i $made -f null - 2> lie2.err &&
  [ ! -s lie2.err ] && [ "$second_rc" = 1 ] && grep -q "another flvpack serve records there" second.log; then
  echo "ok   a record directory that lies: links at the next names not followed ($(basename $made));" \
    "a second server: \"$(sed 's/.*flvpack: //' second.log | head -1)\""
else
  fail "links at the next names: victim2 $(wc -c < victim2.txt) bytes, made '$made'," \
    "second server $second_rc: $(head -2 second.log)"
fi
mkdir -p ro && mount -t tmpfs -o ro tmpfs ro || fail "cannot mount a read-only tmpfs"
"$flvpack" serve --listen "127.0.0.1:$(free_port)" --rtmp "127.0.0.1:$(free_port)" --record ro/rec \
  2> ro.log
ro_rc=$?
if [ "$ro_rc" = 1 ] && grep -q "ro/rec" ro.log && ! grep -q "serving on" ro.log; then
  echo "ok   a directory that cannot be written: \"$(sed 's/.*flvpack: //' ro.log | head -1)\" at start"
else
  fail "a directory that cannot be written: exit $ro_rc: $(head -3 ro.log)"
fi
umount ro
finish "recording tests"
