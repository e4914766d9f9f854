#!/usr/bin/env bash
# ffmpeg_e2e.sh FLVPACK WORKDIR
#
# Muxes streams generated here with FFmpeg through the flvpack command and
# checks the FLV in FFmpeg: decoded video frames identical to decoding the
# source .h264, audio identical to the source (AAC: decoded samples; MP3: the
# compressed frames), codec, size and frame count from ffprobe, tag times
# that never go backwards. Then the refused inputs: message, exit status and
# no output file.
set -euo pipefail
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

# h264 NAME SIZE RATE [x264 options...]: 2 s of H.264 without B-frames (pic_order_cnt_type 2)
h264() {
  local name=$1 size=$2 rate=$3
  shift 3
  "${ff[@]}" -f lavfi -i "testsrc2=size=$size:rate=$rate:duration=2" -pix_fmt yuv420p \
    -c:v libx264 -preset veryfast -bf 0 -g 25 "$@" -f h264 "$name.h264"
}
aac() { "${ff[@]}" -f lavfi -i "sine=frequency=500:sample_rate=$2:duration=2" -ac "$3" -c:a aac -b:a 96k -f adts "$1.aac"; }
mp3() { "${ff[@]}" -f lavfi -i "sine=frequency=700:sample_rate=$2:duration=2" -ac "$3" -c:a libmp3lame -b:a 96k -f mp3 "$1.mp3"; }

# The hash column of framemd5 output: frame contents without timestamps.
hashes() { "${ff[@]}" -i "$1" -map "0:$2" "${@:3}" -f framemd5 - 2>/dev/null | grep -v '^#' | awk -F', *' '{print $6}'; }

h264 single 320x240 25
h264 slices4 320x240 25 -x264-params slices=4
h264 repeated 320x240 25 -g 10 -x264-params repeat-headers=1
h264 cropped 854x480 25
h264 fast 320x240 60
aac aac44s 44100 2
aac aac48s 48000 2
aac aac44m 44100 1
mp3 mp3s 44100 2
mp3 mp348 48000 1
# B-frames: encoded into MP4 (whose packets carry the encoder's times) and
# taken out as Annex B, which carries none: flvpack computes them from the
# picture order counts.
bframes() {
  local name=$1
  shift
  "${ff[@]}" -f lavfi -i "testsrc2=size=320x240:rate=25:duration=3" -pix_fmt yuv420p \
    -c:v libx264 -preset medium -g 25 "$@" "$name.mp4"
  "${ff[@]}" -i "$name.mp4" -c copy -bsf:v h264_mp4toannexb -f h264 "$name.h264"
}
bframes bpyramid                                        # x264 defaults: 3 B-frames, B-pyramid
bframes bflat -bf 2 -x264-params b-pyramid=none
bframes opengop -bf 3 -x264-params open-gop=1:keyint=30
bframes mbaff -bf 2 -flags +ildct+ilme -x264-params interlaced=1:tff=1
# SPS/PPS change mid-stream: two encodings of different size back to back.
h264 parta 320x240 25
h264 partb 352x288 25 -profile:v high
cat parta.h264 partb.h264 > changed.h264
# A second picture parameter set (id 1) in band beside the first: no change
# of parameters, so no new AVC sequence header.
python3 - repeated.h264 twopps.h264 <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
def rbsp(nal):  # emulation prevention removed
    return re.sub(b"\x00\x00\x03", b"\x00\x00", nal)
def ebsp(raw):  # and put back
    out, zeros = bytearray(), 0
    for b in raw:
        if zeros >= 2 and b <= 3:
            out.append(3); zeros = 0
        out.append(b); zeros = zeros + 1 if b == 0 else 0
    return bytes(out)
def with_id(pps, new_id):
    bits = "".join(f"{b:08b}" for b in rbsp(pps[1:]))
    zeros = bits.index("1")  # ue(v) pic_parameter_set_id
    rest = bits[2 * zeros + 1:]
    n = new_id + 1
    code = "0" * (n.bit_length() - 1) + format(n, "b")
    bits = code + rest.rstrip("0")[:-1]  # without the old rbsp_trailing_bits
    bits += "1"
    bits += "0" * (-len(bits) % 8)
    return pps[:1] + ebsp(int(bits, 2).to_bytes(len(bits) // 8, "big"))
out = bytearray()
for nal in data.split(b"\x00\x00\x01")[1:]:
    nal = nal.rstrip(b"\x00")
    out += b"\x00\x00\x00\x01" + nal
    if nal[0] & 0x1F == 8:
        out += b"\x00\x00\x00\x01" + with_id(nal, 1)
open(sys.argv[2], "wb").write(out)
PY

# x264's intra refresh: one IDR, then recovery points, which are key frames.
h264 intrarefresh 320x240 25 -g 25 -x264-params intra-refresh=1
# A stream whose SPS has no VUI (as openh264 writes them): 30 fps, muxed
# at a guessed 25 with a warning, and the audio beside it names the rate.
h264 vui30 320x240 30
python3 - vui30.h264 novui.h264 <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
class Bits:
    def __init__(self, b): self.s, self.i = "".join(f"{x:08b}" for x in b), 0
    def u(self, n): v = int(self.s[self.i:self.i + n], 2); self.i += n; return v
    def ue(self):
        z = self.s.index("1", self.i) - self.i
        self.i += z + 1
        return (1 << z) - 1 + (self.u(z) if z else 0)
def strip_vui(nal):
    raw = re.sub(b"\x00\x00\x03", b"\x00\x00", nal[1:])
    r = Bits(raw)
    profile = r.u(8); r.u(16); r.ue()
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        if r.ue() == 3: r.u(1)
        r.ue(); r.ue(); r.u(1)
        assert r.u(1) == 0  # no scaling matrix
    r.ue()
    poc = r.ue()
    assert poc in (0, 2)
    if poc == 0: r.ue()
    r.ue(); r.u(1); r.ue(); r.ue()
    if r.u(1) == 0: r.u(1)
    r.u(1)
    if r.u(1): r.ue(); r.ue(); r.ue(); r.ue()
    bits = r.s[:r.i] + "0" + "1"  # vui_parameters_present_flag 0, rbsp_stop_one_bit
    bits += "0" * (-len(bits) % 8)
    out, zeros = bytearray(), 0
    for b in int(bits, 2).to_bytes(len(bits) // 8, "big"):
        if zeros >= 2 and b <= 3: out.append(3); zeros = 0
        out.append(b); zeros = zeros + 1 if b == 0 else 0
    return nal[:1] + bytes(out)
out = bytearray()
for nal in data.split(b"\x00\x00\x01")[1:]:
    nal = nal.rstrip(b"\x00")
    out += b"\x00\x00\x00\x01" + (strip_vui(nal) if nal[0] & 0x1F == 7 else nal)
open(sys.argv[2], "wb").write(out)
PY
if "$flvpack" mux --video novui.h264 --audio aac44s.aac -o novui.flv 2> novui.log; then
  grep -q "no frame rate in the stream; muxed at 25 fps" novui.log ||
    fail "novui: no warning about the frame rate: $(cat novui.log)"
  # (2 s of AAC with its priming cannot tell 29.97 from 30.)
  grep -Eq "puts the video at (29.97|30) fps: give --fps (29.97|30)" novui.log ||
    fail "novui: the audio's length does not name the rate: $(cat novui.log)"
  [ "$(hashes novui.h264 v)" = "$(hashes novui.flv v)" ] || fail "novui: decoded video differs"
  echo "ok   novui"
else
  fail "novui: $(cat novui.log)"
fi

# A capture that starts mid-stream: junk, the tail of a NAL unit, P-frames
# whose parameter sets were before the cut; decoding starts at the next IDR.
size=$(stat -c %s repeated.h264)
{ printf 'JUNKJUNK'; tail -c +$((size / 3)) repeated.h264; } > midstream.h264

# name video audio
cases=(
  "single single.h264 aac44s.aac"
  "slices4 slices4.h264 aac48s.aac"
  "repeated repeated.h264 -"
  "cropped cropped.h264 mp3s.mp3"
  "fast fast.h264 aac44m.aac"
  "changed changed.h264 -"
  "videoonly single.h264 -"
  "aaconly - aac48s.aac"
  "mp3only - mp348.mp3"
  "bpyramid bpyramid.h264 aac44s.aac"
  "bflat bflat.h264 -"
  "opengop opengop.h264 mp3s.mp3"
  "mbaff mbaff.h264 -"
  "midstream midstream.h264 aac44s.aac"
  "twopps twopps.h264 -"
  "intrarefresh intrarefresh.h264 -"
)

# Presentation times relative to the first frame shown, in decoding order,
# in milliseconds.
relative_pts() {
  ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$1" |
    awk -F, '$1 ~ /^-?[0-9.]+$/ { t[n++] = $1 } END {
      m = t[0]; for (i = 1; i < n; i++) if (t[i] < m) m = t[i]
      for (i = 0; i < n; i++) printf "%d\n", (t[i] - m) * 1000 + 0.5 }'
}

for c in "${cases[@]}"; do
  read -r name video audio <<< "$c"
  args=()
  [ "$video" != - ] && args+=(--video "$video")
  [ "$audio" != - ] && args+=(--audio "$audio")
  if ! "$flvpack" mux "${args[@]}" -o "$name.flv" 2> "$name.log"; then
    fail "$name: flvpack failed: $(cat "$name.log")"
    continue
  fi
  probe() { ffprobe -v error -select_streams "$1" -show_entries "$2" -of csv=p=0 "${@:3}"; }

  if [ "$video" != - ]; then
    src=$(hashes "$video" v)
    got=$(hashes "$name.flv" v)
    [ -n "$src" ] || fail "$name: source decodes to nothing"
    [ "$src" = "$got" ] ||
      fail "$name: decoded video differs ($(wc -l <<< "$src") source frames, $(wc -l <<< "$got") from FLV)"
    codec=$(probe v stream=codec_name "$name.flv")
    [ "$codec" = h264 ] || fail "$name: video codec '$codec'"
    want=$(probe v stream=width,height "$video" | tail -n 1)
    size=$(probe v stream=width,height "$name.flv")
    [ "$size" = "$want" ] || fail "$name: size '$size', source '$want'"
    frames=$(probe v stream=nb_read_frames "$name.flv" -count_frames)
    srcframes=$(probe v stream=nb_read_frames "$video" -count_frames)
    [ "$frames" = "$srcframes" ] || fail "$name: $frames frames, source $srcframes"
    # Where the encoder's own times are known (the MP4 the raw stream came
    # from), every packet's presentation time is the encoder's; and the
    # decoded pictures come out one frame duration apart.
    if [ -f "${video%.h264}.mp4" ]; then
      [ "$(relative_pts "${video%.h264}.mp4")" = "$(relative_pts "$name.flv")" ] ||
        fail "$name: presentation times differ from the encoder's"
      ffprobe -v error -select_streams v -show_entries frame=best_effort_timestamp_time \
          -of csv=p=0 "$name.flv" |
        awk -v n="$name" '$1 ~ /^[0-9.]+$/ { if (seen && ($1 - last) * 1000 > 40.5 ||
                                                       seen && ($1 - last) * 1000 < 39.5) {
                                               print "FAIL: " n ": frame at " $1 " after " last; bad = 1 }
                                             last = $1; seen = 1 } END { exit bad }' ||
        failures=$((failures + 1))
    fi
  fi
  if [ "$audio" != - ]; then
    case "$audio" in
      *.aac)
        src=$("${ff[@]}" -i "$audio" -map 0:a -f md5 -)
        got=$("${ff[@]}" -i "$name.flv" -map 0:a -f md5 -)
        [ "$src" = "$got" ] || fail "$name: decoded AAC differs"
        want=aac ;;
      *.mp3)
        src=$(hashes "$audio" a -c copy)
        got=$(hashes "$name.flv" a -c copy)
        [ -n "$src" ] && [ "$src" = "$got" ] || fail "$name: MP3 frames differ"
        want=mp3 ;;
    esac
    codec=$(probe a stream=codec_name "$name.flv")
    [ "$codec" = "$want" ] || fail "$name: audio codec '$codec', expected $want"
  fi
  # Tag times never go backwards within a stream.
  for s in v a; do
    probe "$s" packet=dts "$name.flv" |
      awk -F, -v n="$name/$s" '$1 !~ /^-?[0-9]+$/ { next }  # side data lines
        seen && $1 < last { print "FAIL: " n ": time " $1 " after " last; bad = 1 }
        { last = $1; seen = 1 } END { exit bad }' ||
      failures=$((failures + 1))
  done
  echo "ok   $name"
done

# B-frames (x264's B-pyramid) at rates whose frame times are no whole
# number of milliseconds: no packet is shown before it is decoded, and
# FFmpeg decodes the FLV without a word about its timestamps.
for rate in 30 30000/1001; do
  name=bf${rate%%/*}
  "${ff[@]}" -f lavfi -i "testsrc2=size=320x240:rate=$rate:duration=4" -pix_fmt yuv420p \
    -c:v libx264 -preset medium -bf 3 -x264-params b-pyramid=normal -g 60 -f h264 "$name.h264"
  "$flvpack" mux --video "$name.h264" --fps "$rate" -o "$name.flv" 2> "$name.log" ||
    { fail "$name: flvpack failed: $(cat "$name.log")"; continue; }
  early=$(ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 "$name.flv" |
    awk -F, '$1 ~ /^[0-9]+$/ && $1 < $2' | wc -l)
  [ "$early" = 0 ] || fail "$name: $early packets shown before they are decoded"
  ffmpeg -nostdin -v warning -i "$name.flv" -f null - 2> "$name.decode.log"
  if grep -Eiq "invalid timestamps|non-monoton|negative cts" "$name.decode.log"; then
    fail "$name: FFmpeg: $(head -2 "$name.decode.log")"
  fi
  [ "$(hashes "$name.flv" v)" = "$(hashes "$name.h264" v)" ] || fail "$name: decoded video differs"
  echo "ok   B-frames at $rate fps"
done

# Constant memory: 4000 copies of a stream (about 180 MiB) through a pipe
# take no more memory than a few frames above the command's own.
idle=$(/usr/bin/time -f "%M" "$flvpack" --version 2>&1 >/dev/null | tail -n 1)
for _ in $(seq 4000); do cat single.h264; done |
  /usr/bin/time -f "%M" -o pipe-memory.txt "$flvpack" mux --video - -o /dev/null 2> pipe.log ||
  fail "pipe: $(cat pipe.log)"
peak=$(tail -n 1 pipe-memory.txt)
# (A sanitizer build keeps freed memory in quarantine: its peak says nothing.)
if [ -z "${FLVPACK_SANITIZED:-}" ]; then
  [ "$peak" -lt $((idle + 16384)) ] || fail "pipe: peak memory $peak KiB, the command alone $idle KiB"
fi
grep -q "200000 tags" pipe.log || fail "pipe: $(cat pipe.log)"
echo "ok   pipe of $((4000 * $(stat -c %s single.h264) / 1048576)) MiB: peak $peak KiB (idle $idle KiB)"

# One AVC sequence header for a stream with two PPS ids; two for the
# stream whose SPS changes.
headers() { "$players/flv_tags.py" "$1" | awk '$1 == "video" && $4 == 0' | wc -l; }
[ "$(headers twopps.flv)" = 1 ] || fail "twopps: $(headers twopps.flv) AVC sequence headers"
[ "$(headers changed.flv)" = 2 ] || fail "changed: $(headers changed.flv) AVC sequence headers"
keys=$("$players/flv_tags.py" intrarefresh.flv | awk '$1 == "video" && $3 == "key" && $4 == 1' | wc -l)
[ "$keys" -ge 2 ] || fail "intrarefresh: $keys key frames (the recovery points are key frames)"

# What was skipped is said.
grep -q "skipped .* bytes before the first start code" midstream.log ||
  fail "midstream: no warning about the bytes before the first start code"
grep -q "skipped 4 frames before the first key frame" midstream.log ||
  fail "midstream: no warning about the frames before the first key frame: $(cat midstream.log)"

# Refused inputs: one line on standard error, non-zero exit, no output file.
"${ff[@]}" -i single.h264 -c copy -bsf:v 'filter_units=remove_types=7|8' -f h264 noparams.h264
head -c 5000 /dev/urandom | tr -d '\000' > garbage.bin
{ cat aac44s.aac; printf 'not an adts header'; } > brokenadts.aac
{ cat mp3s.mp3; printf '\377\375\220\000layer2'; } > brokenmp3.mp3
head -c -100 aac44s.aac > truncated.aac
head -c -100 mp3s.mp3 > truncated.mp3

# A recording stopped abruptly: the cut last frame is left out, with a
# warning; an ID3v2 tag in front of ADTS (HLS packed audio) is skipped.
for f in truncated.aac truncated.mp3; do
  if "$flvpack" mux --video single.h264 --audio "$f" -o "cut-$f.flv" 2> "cut-$f.log"; then
    grep -q "left out a cut last frame" "cut-$f.log" || fail "$f: no warning: $(cat "cut-$f.log")"
    got=$(ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets \
            -of csv=p=0 "cut-$f.flv")
    [ -n "$got" ] && [ "$got" -gt 0 ] || fail "$f: no audio in the FLV"
    echo "ok   $f ($got audio frames)"
  else
    fail "$f: refused: $(cat "cut-$f.log")"
  fi
done
{ printf 'ID3\004\000\000\000\000\000\012TIT2stuff.'; cat aac44s.aac; } > id3.aac
if "$flvpack" mux --audio id3.aac -o id3.flv 2> id3.log; then
  [ "$("${ff[@]}" -i id3.flv -map 0:a -f md5 -)" = "$("${ff[@]}" -i aac44s.aac -map 0:a -f md5 -)" ] ||
    fail "id3.aac: decoded audio differs"
  echo "ok   id3.aac"
else
  fail "id3.aac: refused: $(cat id3.log)"
fi

refused() {  # name "expected message" args...
  local name=$1 message=$2
  shift 2
  local out="refused-$name.flv"
  if "$flvpack" mux "$@" -o "$out" 2> "refused-$name.log"; then
    fail "refused/$name: exit status 0"
  fi
  grep -qF -- "$message" "refused-$name.log" || fail "refused/$name: message '$(cat "refused-$name.log")'"
  [ "$(grep -cv "^flvpack: warning: " "refused-$name.log")" = 1 ] || fail "refused/$name: not one line"
  if ls "$out"* > /dev/null 2>&1; then fail "refused/$name: output left behind"; fi
  echo "ok   refused/$name"
}
refused missing "cannot open" --video does-not-exist.h264
refused nostartcode "not an H.264 Annex B stream" --video garbage.bin
refused noparams "no key frame with its SPS and PPS" --video noparams.h264
refused brokenadts "no ADTS frame header" --video single.h264 --audio brokenadts.aac
refused brokenmp3 "only layer III" --audio brokenmp3.mp3
refused notaudio "neither AAC in ADTS nor MP3" --audio garbage.bin
"${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx265 \
  -x265-params log-level=0 -f hevc hevc.h265
refused hevc "this is H.265/HEVC; flvpack carries H.264" --video hevc.h265

finish "FFmpeg checks"
