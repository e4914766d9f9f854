#!/usr/bin/env python3
"""hostile_rtmp.py MODE PORT SECONDS: an RTMP server on 127.0.0.1:PORT that
takes one publisher (the handshake, connect, createStream, publish, as a
real server answers them) and then misbehaves for at most SECONDS:

  deaf    says NetStream.Publish.Start, then reads nothing more
  pings   floods the publisher with PingRequests while it reads; prints the
          media messages (audio, video) it received
  badtxn  answers connect with a _result of another transaction

It prints one line of what it saw and exits."""
import socket
import struct
import sys
import time

from wire import amf_number, amf_object, amf_string
from wire import rtmp_message as message

mode, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])


class Reader:
    """The publisher's chunk stream, into messages (type, payload)."""

    def __init__(self, sock):
        self.sock, self.buf, self.chunk, self.streams = sock, b"", 128, {}

    def need(self, n):
        while len(self.buf) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError
            self.buf += got

    def take(self, n):
        self.need(n)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def next(self):
        while True:
            b0 = self.take(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self.take(1)[0]
            elif csid == 1:
                csid = 64 + int.from_bytes(self.take(2), "little")
            st = self.streams.setdefault(csid, {"len": 0, "type": 0, "ts": 0, "data": b""})
            if fmt <= 2:
                ts = int.from_bytes(self.take(3), "big")
                if fmt <= 1:
                    st["len"] = int.from_bytes(self.take(3), "big")
                    st["type"] = self.take(1)[0]
                    if fmt == 0:
                        self.take(4)
                if ts == 0xFFFFFF:
                    self.take(4)
                st["ext"] = ts == 0xFFFFFF
            elif st.get("ext") and not st["data"]:
                self.take(4)
            part = self.take(min(self.chunk, st["len"] - len(st["data"])))
            st["data"] += part
            if len(st["data"]) >= st["len"]:
                kind, payload = st["type"], st["data"]
                st["data"] = b""
                if kind == 1:  # Set Chunk Size
                    self.chunk = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                    continue
                return kind, payload


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(1)
listener.settimeout(30)
conn, _ = listener.accept()
conn.settimeout(seconds + 5)
deadline = time.monotonic() + seconds

# The handshake: C0 C1, then S0 S1 S2 (S2 echoes C1), then C2.
c = b""
while len(c) < 1537:
    c += conn.recv(1537 - len(c))
conn.sendall(b"\x03" + bytes(1536) + c[1:1537])
reader = Reader(conn)
reader.take(1536)
conn.sendall(message(2, 1, 0, struct.pack(">I", 65536)))

published = False
while not published:
    kind, payload = reader.next()
    if kind != 20:
        continue
    name = payload[3:3 + struct.unpack(">H", payload[1:3])[0]].decode()
    if name == "connect":
        txn = 99.0 if mode == "badtxn" else 1.0
        conn.sendall(message(3, 20, 0, amf_string("_result") + amf_number(txn) +
                             amf_object({"fmsVer": "FMS/3,0,1,123"}) +
                             amf_object({"level": "status", "code": "NetConnection.Connect.Success"})))
        if mode == "badtxn":
            time.sleep(seconds)
            print("badtxn: answered connect with transaction 99")
            sys.exit(0)
    elif name == "createStream":
        conn.sendall(message(3, 20, 0, amf_string("_result") + amf_number(4) + b"\x05" +
                             amf_number(1)))
    elif name == "publish":
        conn.sendall(message(5, 20, 1, amf_string("onStatus") + amf_number(0) + b"\x05" +
                             amf_object({"level": "status", "code": "NetStream.Publish.Start",
                                         "description": "go"})))
        published = True

if mode == "deaf":
    # Reads nothing more: the publisher's writes must stop getting through.
    time.sleep(seconds)
    print("deaf: read nothing after NetStream.Publish.Start")
    sys.exit(0)

# pings: a flood of PingRequests from a thread of its own, while this one
# reads what the publisher sends.
import threading

ping = message(2, 4, 0, b"\x00\x06" + struct.pack(">I", 1234))
sent = [0]


def flood():
    burst = ping * 512
    while time.monotonic() < deadline:
        try:
            conn.sendall(burst)
        except OSError:
            return
        sent[0] += 512


threading.Thread(target=flood, daemon=True).start()
media = 0
conn.settimeout(1)
try:
    while time.monotonic() < deadline:
        kind, _ = reader.next()
        media += kind in (8, 9)
except (EOFError, OSError):
    pass
print(f"pings: {sent[0]} pings sent, {media} media messages received in {seconds:.0f} s")
