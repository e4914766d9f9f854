#!/usr/bin/env bash
# command_test.sh FLVPACK SOURCE_DIR WORKDIR
#
# The command's handling of its paths: outputs that are devices, FIFOs or
# symbolic links, an output that is an input, inputs that cannot be read,
# standard input, and an interrupted run. Needs only the command and the
# bundled samples.
set -euo pipefail
flvpack=$1
src=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
video=$src/samples/sample.h264
audio=$src/samples/sample.aac
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$flvpack" mux --video "$video" --audio "$audio" -o reference.flv 2>/dev/null
size=$(stat -c %s reference.flv)
# What a pipe gets: the same stream without the duration filled in at the
# end (a pipe cannot be written twice).
"$flvpack" mux --video "$video" --audio "$audio" -o - > reference-stream.flv 2>/dev/null

# expect_error NAME EXPECTED-TEXT COMMAND...: exit 1, one line naming the reason.
expect_error() {
  local name=$1 text=$2 rc=0
  shift 2
  "$@" >/dev/null 2>err.txt || rc=$?
  [ "$rc" = 1 ] || fail "$name: exit $rc, expected 1 ($(cat err.txt))"
  [ "$(wc -l < err.txt)" = 1 ] || fail "$name: not one line: $(cat err.txt)"
  grep -qF -- "$text" err.txt || fail "$name: '$(cat err.txt)' does not say '$text'"
}

# An output named for another container is written (FLV, the same bytes)
# with one warning that says so.
"$flvpack" mux --video "$video" --audio "$audio" -o named.mp4 2>warn.txt || fail "named.mp4: exit $?"
cmp -s named.mp4 reference.flv || fail "named.mp4: not the same FLV as reference.flv"
grep -q "warning: named.mp4: flvpack writes FLV, not .mp4" warn.txt ||
  fail "named.mp4: no warning: $(cat warn.txt)"
grep -q "warning" <("$flvpack" mux --video "$video" -o plain.flv 2>&1) &&
  fail "plain.flv: a warning for an .flv output"
# The summary counts in words that agree with the numbers.
grep -q " key frames, \| 1 key frame, " warn.txt || fail "summary: $(tail -1 warn.txt)"

# A character device is written through, not replaced by a file.
if [ -w /dev/null ]; then
  "$flvpack" mux --video "$video" -o /dev/null 2>/dev/null || fail "/dev/null: exit $?"
  [ -c /dev/null ] || fail "/dev/null is no longer a character device"
fi

# A FIFO: its reader gets the whole stream.
mkfifo out.fifo
cat out.fifo > from-fifo.flv &
reader=$!
"$flvpack" mux --video "$video" --audio "$audio" -o out.fifo 2>/dev/null || fail "fifo: exit $?"
wait "$reader"
cmp -s from-fifo.flv reference-stream.flv || fail "fifo: the reader got other bytes"
cmp -s reference.flv reference-stream.flv && fail "a file output did not get its duration"
[ -p out.fifo ] || fail "the FIFO was replaced"
ls out.fifo.partial-* >/dev/null 2>&1 && fail "fifo: a partial file was left"

# A symbolic link stays a link; its target gets the stream.
mkdir -p target-dir
echo old > target-dir/target.flv
ln -s target-dir/target.flv link.flv
"$flvpack" mux --video "$video" --audio "$audio" -o link.flv 2>/dev/null || fail "symlink: exit $?"
[ -L link.flv ] || fail "the symbolic link was replaced"
cmp -s target-dir/target.flv reference.flv || fail "symlink: the target does not hold the stream"
# ...also a dangling one, whose target is created.
ln -s target-dir/new.flv dangling.flv
"$flvpack" mux --video "$video" -o dangling.flv 2>/dev/null || fail "dangling symlink: exit $?"
[ -L dangling.flv ] && [ -s target-dir/new.flv ] || fail "dangling symlink: target not written"

# The output must not be an input, by any name.
cp "$video" in.h264
cp in.h264 in-before.h264
ln -s in.h264 in-link.h264
expect_error "output = input" "is the input" "$flvpack" mux --video in.h264 -o in.h264
expect_error "output = input via link" "is the input" "$flvpack" mux --video in.h264 -o in-link.h264
cp "$audio" in.aac
expect_error "output = audio input" "is the input" "$flvpack" mux --video "$video" --audio in.aac -o in.aac
cmp -s in.h264 in-before.h264 || fail "the input was overwritten"
cmp -s in.aac "$audio" || fail "the audio input was overwritten"

# Inputs that cannot be read: one line with the reason, no output left.
mkdir -p a-directory
# A key frame past what a tag's DataSize (24 bits) can hold: one line that
# names it, exit 1 (the tag buffer is not grown to it first).
python3 - "$video" huge.h264 <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
idr = data.index(b"\x00\x00\x01\x65")  # the first key frame's slice
end = data.find(b"\x00\x00\x01", idr + 3)
end = len(data) if end < 0 else end - (data[end - 1] == 0)
filler = b"\x00\x00\x00\x01\x0c" + b"\xff" * (17 << 20) + b"\x80"  # filler data NAL unit
open(sys.argv[2], "wb").write(data[:end] + filler + data[end:])
PY
expect_error "frame over 16 MiB" "video frame 0 is too large for an FLV tag" \
  "$flvpack" mux --video huge.h264 -o huge.flv
rm -f huge.h264
expect_error "directory as --video" "Is a directory" "$flvpack" mux --video a-directory -o d.flv
expect_error "directory as --audio" "Is a directory" "$flvpack" mux --audio a-directory -o d.flv
expect_error "missing input" "No such file or directory" "$flvpack" mux --video missing.h264 -o d.flv
expect_error "output in a missing directory" "No such file or directory" \
  "$flvpack" mux --video "$video" -o no-such-dir/out.flv
expect_error "output is a directory" "Is a directory" "$flvpack" mux --video "$video" -o a-directory
[ -e d.flv ] && fail "an output was left after a failed run"
ls ./*.partial-* a-directory/* >/dev/null 2>&1 && fail "a partial file was left after a failed run"

# - reads standard input.
"$flvpack" mux --video - --audio "$audio" -o stdin.flv < "$video" 2>/dev/null || fail "stdin: exit $?"
cmp -s stdin.flv reference.flv || fail "stdin: other bytes than from the file"
# -i - looks at standard input to tell what it is, and loses none of it.
"$flvpack" mux -i - -i "$audio" -o stdin-i.flv < "$video" 2>/dev/null || fail "-i -: exit $?"
cmp -s stdin-i.flv reference.flv || fail "-i -: other bytes than from the file"

# SIGTERM and SIGINT while the input is still coming: the partial file is
# removed and the process ends by the signal.
for sig in TERM INT; do
  rm -f in.fifo
  mkfifo in.fifo
  # A job of its own, so that SIGINT is not ignored as in a background job.
  set -m
  "$flvpack" mux --video in.fifo -o interrupted.flv 2>/dev/null &
  pid=$!
  set +m
  exec 3>in.fifo  # the writer side stays open: the command waits for more
  for _ in $(seq 100); do
    ls interrupted.flv.partial-* >/dev/null 2>&1 && break
    sleep 0.05
  done
  ls interrupted.flv.partial-* >/dev/null 2>&1 || fail "SIG$sig: no partial file while running"
  kill -s "$sig" "$pid"
  rc=0
  wait "$pid" || rc=$?
  exec 3>&-
  [ "$rc" -gt 128 ] || fail "SIG$sig: exit $rc, expected death by the signal"
  ls interrupted.flv* >/dev/null 2>&1 && fail "SIG$sig: left $(ls interrupted.flv*)"
done

if [ "$failures" -gt 0 ]; then
  echo "command_test: $failures failure(s)" >&2
  exit 1
fi
echo "command_test: all passed ($size-byte reference)"
