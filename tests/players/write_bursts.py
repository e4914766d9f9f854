#!/usr/bin/env python3
"""write_bursts.py URL SECONDS: reads an HTTP-FLV stream for SECONDS and
prints, as JSON, how soon its first bytes came, and how many bursts of
data came a second after the first: reads less than 10 ms apart are one
burst, so a server that writes every tag as it comes makes about one per
tag, and one with a write budget of B ms about 1000/B."""
import json
import socket
import sys
import time
import urllib.parse

url, seconds = urllib.parse.urlsplit(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection((url.hostname, url.port), timeout=10)
start = time.monotonic()
s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.path.encode())
first = None
arrivals = []
s.settimeout(0.5)
while time.monotonic() - start < seconds:
    try:
        data = s.recv(1 << 20)
    except socket.timeout:
        continue
    if not data:
        break
    now = time.monotonic()
    first = first or now
    arrivals.append(now)
bursts = 1 + sum(1 for a, b in zip(arrivals, arrivals[1:]) if b - a >= 0.01) if arrivals else 0
span = arrivals[-1] - first if len(arrivals) > 1 else 1
print(json.dumps({"firstMs": round((first - start) * 1000) if first else None,
                  "burstsPerSecond": round((bursts - 1) / span, 1) if span > 0 else 0}))
