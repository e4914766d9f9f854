#!/usr/bin/python3
"""websocket_viewer.py URL [CA]: WebSocket-FLV from `flvpack serve` with a
real client (the `websockets` package, Debian's python3-websockets; wss://
verified against CA), and what a client may send back. Prints one line per
case and exits 1 if any failed.

  stream   the binary frames make one FLV stream (header, tags whole,
           PreviousTagSize right, times per track never going back), video
           and audio coming, for 3 s; a text frame and pings meanwhile
           (each answered with a pong of its payload)
  close    a close with code 4000 is answered with a close of 4000
  binary   a binary frame from the client ends the connection
  unmasked a frame without a mask (a raw socket after the handshake)
           ends the connection

Every wait here is bounded."""
import asyncio
import base64
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire import BadTag, flv_tags  # noqa: E402

import websockets  # noqa: E402

url = sys.argv[1]
ca = sys.argv[2] if len(sys.argv) > 2 else None
context = ssl.create_default_context(cafile=ca) if url.startswith("wss:") else None
failures = []


def report(name, ok, detail):
    print(f"{'ok  ' if ok else 'FAIL'} {name}: {detail}")
    if not ok:
        failures.append(name)


async def stream():
    # No bound on the frames read ahead: while the test waits for a pong it
    # reads no frames, and with the default bound (32) the client stops
    # reading the socket, the pong with it, on a busy stream.
    async with websockets.connect(url, ssl=context, max_size=None, max_queue=None,
                                  open_timeout=10) as ws:
        buf, pos, last, header = b"", 13, {}, False
        video = audio = pongs = 0
        problem = None
        started = time.monotonic()
        await ws.send("hello")  # text: ignored
        while time.monotonic() - started < 3 and problem is None:
            if pongs < 3 and time.monotonic() - started > pongs:
                waiter = await ws.ping(b"ping %d" % pongs)
                await asyncio.wait_for(waiter, 5)  # the pong of this payload
                pongs += 1
            frame = await asyncio.wait_for(ws.recv(), 5)
            if not isinstance(frame, bytes):
                problem = "a text frame from the server"
                break
            buf += frame
            if not header:
                if len(buf) < 13:
                    continue
                if not buf.startswith(b"FLV"):
                    problem = "no FLV header"
                    break
                header = True
            try:
                for kind, ms, body, end in flv_tags(buf, pos):
                    if kind in (8, 9):
                        if ms < last.get(kind, -1):
                            problem = f"track {kind} went back from {last[kind]} to {ms} ms"
                        last[kind] = ms
                        video += kind == 9
                        audio += kind == 8
                    pos = end
            except BadTag:
                problem = f"a bad tag after {video} video tags"
            buf, pos = buf[pos:], 0
        ok = problem is None and video > 25 and audio > 25 and pongs == 3
        report("stream", ok, problem or f"{video} video and {audio} audio tags in 3 s, {pongs} pings "
               "answered, a text frame ignored")


async def close():
    async with websockets.connect(url, ssl=context, max_size=None, open_timeout=10) as ws:
        await ws.recv()
        await ws.close(code=4000, reason="done")
        report("close", ws.close_code == 4000, f"the server's close code {ws.close_code}")


async def binary():
    async with websockets.connect(url, ssl=context, max_size=None, open_timeout=10) as ws:
        await ws.recv()
        await ws.send(b"\x00\x01")
        ended = False
        try:
            for _ in range(10000):
                await asyncio.wait_for(ws.recv(), 5)
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            ended = True
        report("binary", ended, "the connection ended" if ended else "still streaming")


def unmasked():
    host, rest = url.split("://", 1)[1].split("/", 1)
    name, port = host.rsplit(":", 1)
    raw = socket.create_connection(("127.0.0.1", int(port)), 5)
    s = context.wrap_socket(raw, server_hostname=name) if context else raw
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /{rest} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    s.sendall(b"\x89\x02hi")  # a ping without the mask bit
    s.settimeout(5)
    ended = False
    deadline = time.monotonic() + 5
    try:
        while time.monotonic() < deadline:
            if not s.recv(65536):
                ended = True
                break
    except (ConnectionResetError, ssl.SSLError, OSError):
        ended = True
    s.close()
    report("unmasked", head.startswith(b"HTTP/1.1 101") and ended,
           "the connection ended" if ended else "still streaming")


asyncio.run(stream())
asyncio.run(close())
asyncio.run(binary())
unmasked()
sys.exit(1 if failures else 0)
