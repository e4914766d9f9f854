#!/usr/bin/env python3
"""flv_tags.py FILE.flv: one line per tag: type (audio/video/script), the
tag time in ms, and for video the frame type, AVCPacketType and composition
time; for audio the AACPacketType. Exits 1 when the framing is broken."""
import sys

data = open(sys.argv[1], "rb").read()
if data[:3] != b"FLV" or int.from_bytes(data[5:9], "big") != 9:
    sys.exit("no FLV header")
pos = 13
while pos < len(data):
    if len(data) - pos < 15:
        sys.exit(f"truncated tag at {pos}")
    kind = data[pos]
    size = int.from_bytes(data[pos + 1:pos + 4], "big")
    time = int.from_bytes(data[pos + 4:pos + 7], "big") | data[pos + 7] << 24
    body = data[pos + 11:pos + 11 + size]
    if int.from_bytes(data[pos + 11 + size:pos + 15 + size], "big") != 11 + size:
        sys.exit(f"bad PreviousTagSize at {pos}")
    if kind == 9:
        ct = int.from_bytes(body[2:5], "big", signed=True) if len(body) >= 5 else 0
        print("video", time, "key" if body[0] >> 4 == 1 else "inter", body[1], ct)
    elif kind == 8:
        print("audio", time, body[1] if body[0] >> 4 == 10 else "-")
    else:
        print("script", time)
    pos += 15 + size
