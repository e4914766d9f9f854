#!/usr/bin/env python3
"""timeline.py URL SECONDS: reads an HTTP-FLV stream for SECONDS and
prints, as JSON, what a viewer connected throughout a publisher's restart
must see: per track the number of frames, the largest step back in tag
time (must be none), the steps forward of more than 300 ms (the cuts) with
the real time between the same two tags, how far the stream's time fell
behind the clock or ran ahead of it (paceMs), and the longest real wait
between two video frames. Exits 1 when the framing is broken."""
import json
import socket
import sys
import time
import urllib.parse

from wire import BadTag, flv_tags

url, seconds = urllib.parse.urlsplit(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection((url.hostname, url.port), timeout=10)
s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % (url.path + ("?" + url.query if url.query else "")).encode())
buf = b""
while b"\r\n\r\n" not in buf:
    chunk = s.recv(65536)
    if not chunk:
        sys.exit("no response")
    buf += chunk
head, buf = buf.split(b"\r\n\r\n", 1)
if b" 200 " not in head.split(b"\r\n", 1)[0]:
    sys.exit(head.split(b"\r\n", 1)[0].decode())
start = time.monotonic()
tracks = {8: [], 9: []}  # per track: (tag ms, arrival s, key frame)
pos, ended = 13, False
s.settimeout(0.5)
while time.monotonic() - start < seconds and not ended:
    try:
        chunk = s.recv(65536)
        if not chunk:
            ended = True
        buf += chunk
    except socket.timeout:
        pass
    now = time.monotonic() - start
    try:
        for kind, ms, body, end in flv_tags(buf, pos):
            # Frames only: AVC NAL units (packet type 1), AAC raw (1).
            if kind in tracks and len(body) >= 2 and body[1] == 1:
                tracks[kind].append((ms, now, kind == 9 and body[0] >> 4 == 1))
            pos = end
    except BadTag as e:
        sys.exit(str(e))
    buf, pos = buf[pos:], 0
report = {}
for kind, name in ((9, "video"), (8, "audio")):
    frames = tracks[kind]
    back = max([a[0] - b[0] for a, b in zip(frames, frames[1:])] + [0])
    if back:
        i = max(range(len(frames) - 1), key=lambda i: frames[i][0] - frames[i + 1][0])
        sys.stderr.write(f"{name} went back at frame {i}: {frames[max(0, i - 2):i + 3]}\n")
    cuts = [{"at": a[1], "tagStep": b[0] - a[0], "realStep": round(b[1] - a[1], 3)}
            for a, b in zip(frames, frames[1:]) if b[0] - a[0] > 300]
    # The stream's time against the clock, from the first frame after the
    # joiner's burst (1 s in) to the last: 0 when the timeline keeps pace,
    # the sum of the gaps when they were left out.
    ref = next((f for f in frames if f[1] >= 1.0), None)
    pace = None
    if ref and frames[-1][1] > ref[1]:
        pace = round((frames[-1][0] - ref[0]) - (frames[-1][1] - ref[1]) * 1000)
    report[name] = {"frames": len(frames), "back": back, "cuts": cuts, "paceMs": pace,
                    "firstMs": frames[0][0] if frames else None,
                    "lastMs": frames[-1][0] if frames else None,
                    "lastAt": frames[-1][1] if frames else None}
video = tracks[9]
report["longestVideoWait"] = round(max([b[1] - a[1] for a, b in zip(video, video[1:])] + [0]), 3)
print(json.dumps(report))
