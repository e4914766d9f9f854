#!/usr/bin/env python3
"""http_abuse.py PORT STREAM: what `flvpack serve` answers to requests of
every kind, good and bad, on 127.0.0.1:PORT, and that it survives 10 000
connections opened and closed (some idle, some cut in the middle of a
request or of a tag). Exits 1 with one line per failure."""
import json
import socket
import struct
import sys
import time

from loopback_http import status

port, stream = int(sys.argv[1]), sys.argv[2]
failures = []


def connect(timeout=5.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def exchange(request, read_all=True, limit=1 << 20):
    s = connect()
    s.sendall(request)
    data = b""
    try:
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if not read_all and b"\r\n\r\n" in data:
                break
    except socket.timeout:
        pass
    s.close()
    return data


def head_and_body(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


# Requests answered with a status and the connection closed.
many_fields = b"".join(b"X-%d: y\r\n" % i for i in range(100))
table = [
    ("garbage", b"HELLO\r\n\r\n", 400),
    ("bare LF line ends (accepted)", b"GET / HTTP/1.1\nHost: a\n\n", 200),
    ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505),
    ("POST", b"POST /%s.flv HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n" % stream.encode(), 405),
    ("DELETE", b"DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", 405),
    ("unknown stream", b"GET /nope.flv HTTP/1.1\r\nHost: a\r\n\r\n", 404),
    ("unknown page", b"GET /etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", 404),
    ("stream in a subfolder", b"GET /a/%s.flv HTTP/1.1\r\nHost: a\r\n\r\n" % stream.encode(), 404),
    ("dot segments", b"GET /../%s.flv HTTP/1.1\r\nHost: a\r\n\r\n" % stream.encode(), 404),
    ("NUL in the target", b"GET /%00.flv HTTP/1.1\r\nHost: a\r\n\r\n", 400),
    ("oversized field", b"GET / HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 431),
    ("too many fields", b"GET / HTTP/1.1\r\n" + many_fields + b"\r\n", 431),
]
for name, request, expected in table:
    got = status(exchange(request))
    check(name, got == expected, f"status {got}, expected {expected}")

# CORS preflight, HEAD, the pages.
head, body = head_and_body(exchange(b"OPTIONS /%s.flv HTTP/1.1\r\nHost: a\r\nOrigin: http://x\r\n"
                                    b"Access-Control-Request-Method: GET\r\n\r\n" % stream.encode()))
check("OPTIONS", head.startswith("HTTP/1.1 204") and "Access-Control-Allow-Origin: *" in head
      and "Access-Control-Allow-Methods: GET, HEAD, OPTIONS" in head, head)
head, body = head_and_body(exchange(b"HEAD /%s.flv HTTP/1.1\r\nHost: a\r\n\r\n" % stream.encode()))
check("HEAD stream", head.startswith("HTTP/1.1 200") and "Content-Type: video/x-flv" in head
      and "Cache-Control: no-cache" in head and "X-Accel-Buffering: no" in head and body == b"",
      f"{head!r} body {len(body)} bytes")
head, body = head_and_body(exchange(b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n"))
check("HEAD page", head.startswith("HTTP/1.1 200") and body == b"", head)
head, body = head_and_body(exchange(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"))
check("page", head.startswith("HTTP/1.1 200") and b'src="/mpegts.js"' in body, head)
head, body = head_and_body(exchange(b"GET /mpegts.js HTTP/1.1\r\nHost: a\r\n\r\n"))
check("mpegts.js", head.startswith("HTTP/1.1 200") and len(body) > 100000 and b"mpegts" in body,
      f"{head!r}, {len(body)} bytes")
head, body = head_and_body(exchange(b"GET /streams?x=1 HTTP/1.1\r\nHost: a\r\n\r\n"))
try:
    names = [s["name"] for s in json.loads(body)["streams"]]
    check("/streams", stream in names, body[:200])
except ValueError as e:
    check("/streams", False, f"not JSON: {e}")
head, body = head_and_body(exchange(b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"))
check("/metrics", head.startswith("HTTP/1.1 200") and
      b'flvpack_stream_viewers{stream="%s"}' % stream.encode() in body, body[:200])

# The stream itself: HTTP/1.1 chunked, HTTP/1.0 to the close.
head, body = head_and_body(exchange(b"GET /%s.flv HTTP/1.1\r\nHost: a\r\n\r\n" % stream.encode(),
                                    limit=4096))
check("HTTP/1.1 viewer", head.startswith("HTTP/1.1 200") and "Transfer-Encoding: chunked" in head
      and b"\r\nFLV\x01" in body[:16] and "Access-Control-Allow-Origin: *" in head, head)
head, body = head_and_body(exchange(b"GET /%s.flv HTTP/1.0\r\n\r\n" % stream.encode(), limit=4096))
check("HTTP/1.0 viewer", head.startswith("HTTP/1.1 200") and "Transfer-Encoding" not in head
      and body[:4] == b"FLV\x01", head)

# A request that never completes: closed after a few seconds, with 408.
for name, partial in [("idle connection", b""), ("unfinished request", b"GET / HTTP/1.1\r\n")]:
    s = connect(timeout=12)
    s.sendall(partial)
    start = time.monotonic()
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    waited = time.monotonic() - start
    s.close()
    check(name, status(data) == 408 and 2 <= waited <= 10, f"status {status(data)} after {waited:.1f} s")


def cut(s):
    # Closing with a reset, as a viewer that goes away at once does.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


# A viewer that leaves in the middle of a tag.
s = connect()
s.sendall(b"GET /%s.flv HTTP/1.1\r\nHost: a\r\n\r\n" % stream.encode())
got = 0
while got < 3001:
    got += len(s.recv(3001 - got))
cut(s)

# 10 000 connections, 200 at a time, each ended in one of four ways.
deadline = time.monotonic() + 240
opened = 0
while opened < 10000 and time.monotonic() < deadline:
    batch = []
    for i in range(200):
        try:
            batch.append((opened + i, connect()))
        except OSError as e:
            check("connection storm", False, f"connect {opened + i}: {e}")
            break
    for n, s in batch:
        kind = n % 4
        try:
            if kind == 1:
                s.sendall(b"GET /str")
            elif kind == 2:
                s.sendall(b"GET /streams HTTP/1.1\r\nHost: a\r\n\r\n")
            elif kind == 3:
                s.sendall(b"GET /%s.flv HTTP/1.1\r\nHost: a\r\n\r\n" % stream.encode())
                s.recv(1)
        except OSError:
            pass
        cut(s) if kind in (1, 3) else s.close()
    opened += len(batch)
    if len(batch) < 200:
        break
check("connection storm", opened == 10000, f"only {opened} connections in time")

# Still serving, and every viewer of the storm gone from the stream.
viewers = None
for _ in range(50):
    head, body = head_and_body(exchange(b"GET /streams HTTP/1.1\r\nHost: a\r\n\r\n"))
    try:
        viewers = [s for s in json.loads(body)["streams"] if s["name"] == stream][0]["viewerCount"]
    except (ValueError, IndexError, KeyError):
        viewers = None
    if viewers == 0:
        break
    time.sleep(0.1)
check("after the storm", viewers == 0, f"{viewers} viewers left registered")

for f in failures:
    print("FAIL: http: " + f)
print(f"http: {len(table) + 16 - len(failures)} checks passed, {opened} connections in the storm"
      if not failures else f"http: {len(failures)} failures")
sys.exit(1 if failures else 0)
