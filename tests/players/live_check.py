#!/usr/bin/env python3
"""live_check.py: checks on what a viewer of `flvpack serve` got.

  run REF.md5 GOT.md5 GOP   GOT's video frames (FFmpeg framemd5) are a
                            contiguous run of REF's, which the server plays
                            in a loop, starting at a key frame (a multiple
                            of GOP in REF)
  runs REF GOT GOP [MIN]    GOT's video frames are MIN (1) or more such runs,
                            each from a key frame: what a viewer sees
                            across its source's restarts (a cut may lose
                            the B-frames before it: up to 2 frames further
                            on in the same GOP stand as its run's end)
  times [--any-start]       ffprobe's packets on standard input (codec_type,
                            dts_time): per track the times start near 0
                            (unless --any-start) and never go back
  flags FILE.flv            prints the FLV header's TypeFlags
  headers FILE.flv          every AVC sequence header holds the SPS that the
                            next key frame carries in band (none is stale),
                            and no two come without a key frame between
  trim IN.flv OUT.flv       IN up to its last whole tag (a capture cut off)
"""
import sys


def md5s(path):
    out = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        out.append(line.rsplit(",", 1)[1].strip())
    return out


def run(ref_path, got_path, gop):
    ref, got = md5s(ref_path), md5s(got_path)
    if len(got) < gop:
        sys.exit(f"{got_path}: only {len(got)} frames decoded")
    n = len(ref)
    for start in range(0, n, gop):
        if all(ref[(start + k) % n] == got[k] for k in range(len(got))):
            print(f"{len(got)} frames, from frame {start} of {n}")
            return
    firsts = [i for i in range(n) if ref[i] == got[0]]
    sys.exit(f"{got_path}: not a run of the source from a key frame "
             f"(its first frame is the source's {firsts or 'none'})")


def runs(ref_path, got_path, gop, least=1):
    ref, got = md5s(ref_path), md5s(got_path)
    if not got:
        sys.exit(f"{got_path}: no frames decoded")
    n = len(ref)
    where = {}
    for i, m in enumerate(ref):
        where.setdefault(m, []).append(i)
    starts, k, end, tails = [], 0, None, 0
    while k < len(got):
        if got[k] not in where:
            sys.exit(f"{got_path}: frame {k} is none of the source's")
        # The longest run from here that starts at one of its places in REF.
        best, at = 0, None
        for i in where[got[k]]:
            length = 0
            while k + length < len(got) and ref[(i + length) % n] == got[k + length]:
                length += 1
            if length > best:
                best, at = length, i
        if at % gop and end is not None and best <= 2 and at > end and at // gop == end // gop:
            tails += 1
            k += best
            end = (at + best - 1) % n
            continue
        if at % gop:
            sys.exit(f"{got_path}: a run starts at frame {k} with the source's frame {at}, "
                     "not a key frame")
        starts.append(at)
        k += best
        end = (at + best - 1) % n
    if len(starts) < least:
        sys.exit(f"{got_path}: {len(got)} frames in {len(starts)} run(s), not {least}")
    print(f"{len(got)} frames in {len(starts)} run(s), from the source's frames "
          + ", ".join(map(str, starts))
          + (f" ({tails} cut short of their B-frames)" if tails else ""))


def times(any_start=False):
    first, last = {}, {}
    for line in sys.stdin:
        # (A packet with side data, such as new extradata, has more fields.)
        fields = line.strip().split(",")
        kind, value = fields[0], fields[1] if len(fields) > 1 else ""
        if not value or value == "N/A":
            continue
        t = float(value)
        if kind not in first:
            first[kind] = t
            if t > 0.3 and not any_start:
                sys.exit(f"{kind} starts at {t} s")
        elif t < last[kind]:
            sys.exit(f"{kind} time went back: {last[kind]} -> {t}")
        last[kind] = t
    if not first:
        sys.exit("no packets")
    print(", ".join(f"{k} {first[k]:.3f}..{last[k]:.3f} s" for k in sorted(first)))


def flags(path):
    data = open(path, "rb").read(13)
    if data[:3] != b"FLV":
        sys.exit(f"{path}: no FLV header")
    print(data[4])


def tags(data):
    pos = 13
    while pos + 15 <= len(data):
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        if pos + 15 + size > len(data):
            return
        yield pos, data[pos], data[pos + 11:pos + 11 + size]
        pos += 15 + size


def in_band_sps(body):
    # AVC NAL units behind 4-byte lengths, after the 5-byte video tag head.
    pos = 5
    while pos + 4 <= len(body):
        n = int.from_bytes(body[pos:pos + 4], "big")
        nal = body[pos + 4:pos + 4 + n]
        if nal and nal[0] & 0x1F == 7:
            return nal
        pos += 4 + n
    return None


def headers(path):
    data = open(path, "rb").read()
    current, fresh, count = None, False, 0
    for pos, kind, body in tags(data):
        if kind != 9 or len(body) < 5:
            continue
        if body[1] == 0:  # AVC sequence header: avcC
            if fresh:
                sys.exit(f"{path}: two sequence headers at {pos} without a key frame between")
            n = int.from_bytes(body[11:13], "big")
            current, fresh, count = body[13:13 + n], True, count + 1
        elif body[0] >> 4 == 1:
            fresh = False
            sps = in_band_sps(body)
            if sps is not None and sps != current:
                sys.exit(f"{path}: the key frame at {pos} carries another SPS than its "
                         "sequence header")
    print(f"{count} sequence headers, each with the SPS of its key frames")


def trim(src, dst):
    data = open(src, "rb").read()
    end = 13
    for pos, kind, body in tags(data):
        end = pos + 15 + len(body)
    open(dst, "wb").write(data[:end])


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "run":
        run(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "runs":
        runs(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    elif cmd == "times":
        times("--any-start" in sys.argv[2:])
    elif cmd == "flags":
        flags(sys.argv[2])
    elif cmd == "headers":
        headers(sys.argv[2])
    elif cmd == "trim":
        trim(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
