#!/usr/bin/env python3
"""hostile_clients.py CASE PID PORT STREAM: one attack on a running
`flvpack serve` (process PID, listening on 127.0.0.1:PORT, serving STREAM),
while an honest viewer reads STREAM and checks every tag. Prints the
figures it measured (descriptors, memory, CPU) and exits 1 with one line
per failure.

  close-after-408  clients that say nothing, read their 408 and close;
                   slowloris (a header line now and then); bare-CR and TLS
                   ClientHello bytes: descriptors back to the baseline
  slow-readers     clients that ask for / and /mpegts.js and read nothing:
                   memory bounded, closed by the server's deadline (run
                   the server with --stall-timeout 3)
  fd-limit         more idle connections than the server has descriptors
                   (run it with a low RLIMIT_NOFILE): CPU stays low, and it
                   serves again once they go
  cap              connections past --max-connections (run it with 20):
                   answered 503
  bodies           requests that announce a body: 400; a viewer that shuts
                   its side after the request still gets the stream
  stalled-viewers  1000 viewers that stop reading at once (the log is
                   counted by the caller)
  watch SECONDS    the honest viewer alone, for a source that misbehaves
  late-joiner      a viewer that joins a stream whose GOP is too long to
                   cache: the header and audio at once
  tls HTTPS_PORT CA  hostile TLS clients at the server's HTTPS port (its
                   certificate signed by CA), while a second honest viewer
                   watches over HTTPS: plain HTTP on the HTTPS port, a
                   handshake that stops halfway, 1000 handshakes that never
                   finish, a client that offers only TLS 1.0: each refused
                   and closed, memory bounded
  publishers RTMP_PORT  hostile RTMP publishers at the server's ingest
                   (--rtmp 127.0.0.1:RTMP_PORT): 1000 idle connections,
                   handshakes that never end, a 0xFFFFFF-byte message and a
                   chunk size of 0x7FFFFFFF before publishing, thousands of
                   chunk streams, unfinished 16 MiB frames on many chunk
                   streams: each closed, memory per connection bounded
  players RTMP_PORT  hostile RTMP players (run the server with
                   --stall-timeout 3): 500 that play and read nothing, 100
                   that flood pings and read nothing, one that floods
                   pings and reads, 200 that never play, oversized
                   messages and chunk streams after a play, 300 plays of
                   streams that do not exist: each answered or closed,
                   memory bounded, descriptors back to the baseline

Every loop here is bounded in count and in time."""
import os
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

import proc
from loopback_http import read_all, status
from wire import (BadTag, amf_number, amf_object, amf_string, chunk_header, flv_tags, read_answers,
                  rtmp_connect, rtmp_message, set_chunk_size)

case, pid, port, stream = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
failures = []


def check(name, ok, detail=""):
    if not ok:
        failures.append(f"{name}: {detail}")


def fds():
    return proc.fds(pid)


def rss_mib():
    return proc.rss_mib(pid)


def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(timeout=5.0, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def request(raw):
    s = connect()
    s.sendall(raw)
    data = read_all(s)
    s.close()
    return data


def more_descriptors():
    """Room for 4096 connections of this client."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))


def wait_fds(at_most, seconds):
    """Until the server holds at most `at_most` descriptors; the count."""
    deadline = time.monotonic() + seconds
    n = fds()
    while n > at_most and time.monotonic() < deadline:
        time.sleep(0.1)
        n = fds()
    return n


class HonestViewer(threading.Thread):
    """Reads the stream and checks its framing: tags whole, times never
    going back per track, and video coming all along (no wait of more than
    1.5 s between two video tags)."""

    def __init__(self, tls=None):
        super().__init__(daemon=True)
        self.tls = tls  # (HTTPS port, CA file): over HTTPS
        self.stop = False
        self.video = self.audio = 0
        self.longest_wait = 0.0
        self.problem = None
        self.steps = {}  # per track (8 audio, 9 video): tag time differences, ms

    def run(self):
        try:
            if self.tls:
                context = ssl.create_default_context(cafile=self.tls[1])
                s = context.wrap_socket(socket.create_connection(("127.0.0.1", self.tls[0]), 10),
                                        server_hostname="localhost")
            else:
                s = connect(timeout=10)
            s.sendall(b"GET /%s.flv HTTP/1.0\r\n\r\n" % stream.encode())
            buf = b""
            while b"\r\n\r\n" not in buf:
                buf += s.recv(65536)
            buf = buf.split(b"\r\n\r\n", 1)[1]
            while len(buf) < 13:
                buf += s.recv(65536)
            if buf[:3] != b"FLV":
                self.problem = "no FLV header"
                return
            pos, last, seen = 13, {}, time.monotonic()
            while not self.stop:
                try:
                    tags = list(flv_tags(buf, pos))
                except BadTag:
                    self.problem = f"bad PreviousTagSize after {self.video} video tags"
                    return
                for kind, ms, body, end in tags:
                    if kind in (8, 9):
                        if ms < last.get(kind, -1):
                            self.problem = f"track {kind} went back from {last[kind]} to {ms} ms"
                            return
                        # (Sequence headers, AVC or AAC packet type 0, hold no frame.)
                        header = len(body) >= 2 and body[1] == 0 and body[0] in (0x17, 0xAF)
                        if kind in last and not header:
                            self.steps.setdefault(kind, []).append(ms - last[kind])
                        if not header:
                            last[kind] = ms
                    if kind == 9:
                        now = time.monotonic()
                        self.longest_wait = max(self.longest_wait, now - seen)
                        seen = now
                        self.video += 1
                    elif kind == 8:
                        self.audio += 1
                    pos = end
                buf, pos = buf[pos:], 0
                chunk = s.recv(65536)
                if not chunk:
                    self.problem = "the server closed the stream"
                    return
                buf += chunk
                self.longest_wait = max(self.longest_wait, time.monotonic() - seen)
            s.close()
        except OSError as e:
            self.problem = f"{e}"

    def finish(self):
        self.stop = True
        self.join(5)
        name = "honest viewer" + (" over HTTPS" if self.tls else "")
        check(name, self.problem is None and self.video > 0, self.problem or "no video at all")
        check(name, self.longest_wait <= 1.5,
              f"waited {self.longest_wait:.1f} s for a video tag")
        print(f"  honest viewer{' over HTTPS' if self.tls else ''}: {self.video} video and {self.audio} audio tags, "
              f"longest wait {self.longest_wait:.2f} s")


def close_after_408():
    base = fds()

    def say_nothing(n):
        socks = [connect(timeout=12) for _ in range(n)]
        codes = [status(read_all(s)) for s in socks]  # the 408, then the server's close
        for s in socks:
            s.close()
        return codes

    # Clients that close right after their 408, before the server's own close.
    socks = [connect(timeout=12) for _ in range(100)]
    codes = []
    for s in socks:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        codes.append(status(data))
        s.close()
    check("close after 408", codes.count(408) == 100, f"{codes.count(408)} of 100 got 408")
    after = wait_fds(base + 2, 5)
    check("close after 408", after <= base + 2, f"{after} descriptors, {base} before")
    print(f"  100 clients closing after their 408: descriptors {base} -> {after}")

    # Slowloris: a header line every second, never the end of the head.
    socks = [connect(timeout=12) for _ in range(100)]
    for s in socks:
        s.sendall(b"GET / HTTP/1.1\r\n")
    peak = fds()
    for _ in range(8):
        for s in socks:
            try:
                s.sendall(b"X-a: b\r\n")
            except OSError:
                pass
        peak = max(peak, fds())
        time.sleep(1)
    for s in socks:
        s.close()
    after = wait_fds(base + 2, 5)
    check("slowloris", after <= base + 2, f"{after} descriptors, {base} before")
    print(f"  slowloris, 100 connections for 8 s: descriptors {base} -> peak {peak} -> {after}")

    # Bytes that are no HTTP: a bare CR line, a TLS ClientHello.
    hello = bytes.fromhex("16030100a5010000a10303") + os.urandom(32) + b"\x00" * 8
    for name, raw in [("bare CR", b"GET / HTTP/1.1\rHost: a\r\r"), ("TLS ClientHello", hello)]:
        socks = [connect(timeout=12) for _ in range(50)]
        for s in socks:
            s.sendall(raw)
        got = [status(read_all(s)) for s in socks]
        for s in socks:
            s.close()
        after = wait_fds(base + 2, 5)
        check(name, after <= base + 2, f"{after} descriptors, {base} before")
        check(name, all(g in (400, 408) for g in got), f"answers {sorted(set(map(str, got)))}")
        print(f"  50 x {name}: answered {sorted(set(map(str, got)))}, descriptors back to {after}")


def slow_readers():
    base_fds, base_rss = fds(), rss_mib()
    socks = []
    for i in range(400):
        s = connect(timeout=10, rcvbuf=4096)
        path = b"/mpegts.js" if i % 2 else b"/"
        s.sendall(b"GET %s HTTP/1.1\r\nHost: a\r\n\r\n" % path)
        socks.append(s)
    peak = base_rss
    for _ in range(30):  # the first 1.5 s, while every response is written
        peak = max(peak, rss_mib())
        time.sleep(0.05)
    held = fds()
    # (the page fits the socket buffers; the player does not)
    check("slow readers", held >= base_fds + 180, f"only {held - base_fds} held (the premise)")
    check("slow readers", peak <= base_rss + 48, f"RSS {base_rss:.0f} -> {peak:.0f} MiB")
    after = wait_fds(base_fds + 2, 8)  # the stall timeout is 3 s
    check("slow readers", after <= base_fds + 2, f"{after} descriptors, {base_fds} before")
    for s in socks:
        s.close()
    print(f"  400 slow readers of / and /mpegts.js: RSS {base_rss:.0f} -> {peak:.0f} MiB, "
          f"descriptors {base_fds} -> {held} -> {after} (closed by the deadline)")


def fd_limit():
    socks = []
    for _ in range(300):
        try:
            socks.append(connect(timeout=5))
        except OSError:
            break
    time.sleep(0.5)
    before = cpu_seconds()
    time.sleep(3)
    used = cpu_seconds() - before
    check("fd limit", used < 0.5, f"{used:.2f} CPU seconds in 3 s at the limit")
    for s in socks:
        s.close()
    got = None
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            got = status(request(b"GET /streams HTTP/1.1\r\nHost: a\r\n\r\n"))
        except OSError:
            got = None
        if got == 200:
            break
        time.sleep(0.2)
    check("fd limit", got == 200, f"after the idle connections went: {got}")
    print(f"  {len(socks)} idle connections past the descriptor limit: {used:.2f} CPU seconds in "
          f"3 s; afterwards /streams answers {got}")


def cap():
    socks = [connect(timeout=10) for _ in range(25)]  # 20 allowed, the viewer holds one
    time.sleep(0.3)
    refused = 0
    for s in socks:
        s.settimeout(0.5)
        try:
            data = s.recv(4096)
        except socket.timeout:
            continue
        except ConnectionResetError:
            data = b""
        refused += status(data) == 503
    for s in socks:
        s.close()
    check("cap", refused >= 5, f"{refused} of the 6 past the cap answered 503")
    print(f"  25 connections on a server capped at 20 (one viewer): {refused} answered 503")


def bodies():
    table = [
        ("Transfer-Encoding", b"GET /streams HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        ("TE and Content-Length", b"GET /streams HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
         b"Content-Length: 5\r\n\r\n", 400),
        ("Content-Length -1", b"GET /streams HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400),
        ("Content-Length 5", b"GET /streams HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", 400),
        ("Content-Length 0", b"GET /streams HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 200),
    ]
    for name, raw, expected in table:
        got = status(request(raw))
        check(name, got == expected, f"status {got}, expected {expected}")
    print(f"  {len(table)} requests announcing a body: answered as expected"
          if not failures else "")
    # A viewer that shuts its side after the request (`nc -N`) still reads.
    s = connect(timeout=5)
    s.sendall(b"GET /%s.flv HTTP/1.0\r\n\r\n" % stream.encode())
    s.shutdown(socket.SHUT_WR)
    got, start = 0, time.monotonic()
    try:
        while time.monotonic() - start < 3:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += len(chunk)
    except OSError:
        pass
    lasted = time.monotonic() - start
    s.close()
    check("half-closed viewer", lasted >= 2.9, f"closed after {lasted:.1f} s, {got} bytes")
    print(f"  a viewer that half-closed after its request: {got} bytes in {lasted:.1f} s")


def stalled_viewers():
    more_descriptors()
    socks = []
    for _ in range(1000):
        s = connect(timeout=10, rcvbuf=4096)
        s.sendall(b"GET /%s.flv HTTP/1.1\r\nHost: a\r\n\r\n" % stream.encode())
        socks.append(s)
    time.sleep(12)
    for s in socks:
        s.close()
    print(f"  1000 viewers stalled for 12 s")


def watch():
    time.sleep(float(sys.argv[5]))


def track_ends(path):
    """Where each track of an FLV file ends: its last tag's time plus one
    frame (the most common step)."""
    data, pos, times = open(path, "rb").read(), 13, {8: [], 9: []}
    while len(data) - pos >= 15:
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        if data[pos] in times:
            times[data[pos]].append(int.from_bytes(data[pos + 4:pos + 7], "big"))
        pos += 15 + size
    ends = {}
    for kind, t in times.items():
        steps = sorted(b - a for a, b in zip(t, t[1:]) if b > a)
        ends[kind] = t[-1] + steps[len(steps) // 2]
    return ends


def loop_gaps():
    """A file played again and again: at each restart the track that ends
    last goes on one frame after its last one, and the other one frame plus
    what the file's own tracks differ by at their end (they stay in step)."""
    ends = track_ends(sys.argv[6])
    slack = abs(ends[8] - ends[9])
    time.sleep(float(sys.argv[5]))
    for kind, name in [(9, "video"), (8, "audio")]:
        steps = sorted(viewer.steps.get(kind, []))
        if not steps:
            check("loop gaps", False, f"no {name}")
            continue
        frame, worst = steps[len(steps) // 2], steps[-1]
        allowed = frame + 1 + (slack if ends[kind] < max(ends.values()) else 0)
        check("loop gaps", worst <= allowed,
              f"{name}: a step of {worst} ms, frames {frame} ms, at most {allowed} allowed")
        print(f"  {name}: frames {frame} ms apart, the largest step {worst} ms (at most {allowed})")


def late_joiner():
    import json
    time.sleep(7)  # until the GOP has outgrown the cache
    s = connect(timeout=5)
    s.sendall(b"GET /%s.flv HTTP/1.0\r\n\r\n" % stream.encode())
    start = time.monotonic()
    data = b""
    audio = 0
    while time.monotonic() - start < 2 and audio < 10:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        body = data.split(b"\r\n\r\n", 1)[-1]
        pos, audio = 13, 0
        while len(body) - pos >= 15:
            size = int.from_bytes(body[pos + 1:pos + 4], "big")
            if len(body) - pos < 15 + size:
                break
            audio += body[pos] == 8 and body[pos + 12:pos + 13] == b"\x01"  # AAC raw
            pos += 15 + size
    s.close()
    check("late joiner", b"FLV" in data[:4096] and audio >= 10,
          f"{audio} audio frames in {time.monotonic() - start:.1f} s")
    print(f"  a viewer joining in the middle of a GOP too long to cache: {audio} audio frames "
          f"within {time.monotonic() - start:.1f} s")
    body = request(b"GET /streams HTTP/1.1\r\nHost: a\r\n\r\n").split(b"\r\n\r\n", 1)[-1]
    try:
        st = json.loads(body)["streams"][0]["video"]
        check("long GOP statistics", st["frameRate"] > 20 and st["gopFrames"] > 100,
              f"frame rate {st['frameRate']}, GOP {st['gopFrames']} frames")
        print(f"  /streams meanwhile: {st['frameRate']:.1f} fps, GOP {st['gopFrames']} frames so far")
    except (ValueError, KeyError, IndexError) as e:
        check("long GOP statistics", False, f"/streams: {e}")


def closed_within(s, seconds):
    """True if the server closes the connection within `seconds` (what
    it sends first is read and dropped)."""
    s.settimeout(0.2)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            pass
        except OSError:
            return True
    return False


def all_closed(socks, seconds, start=None):
    """How many of `socks` the server closes within `seconds` of `start`
    (now); then they are closed here too."""
    start = time.monotonic() if start is None else start
    closed = sum(closed_within(s, max(0.1, seconds - (time.monotonic() - start))) for s in socks)
    for s in socks:
        s.close()
    return closed


def publishers():
    rtmp_port = int(sys.argv[5])
    more_descriptors()
    base_fds = fds()

    # 1000 connections that say nothing: what each holds, then all closed
    # by the deadline for publishing (10 s).
    time.sleep(1)
    before = rss_mib()
    idle = [socket.create_connection(("127.0.0.1", rtmp_port), timeout=5) for _ in range(1000)]
    time.sleep(1)
    per = (rss_mib() - before) * 1024 / 1000
    check("idle", per <= 24, f"{per:.1f} KiB per idle connection")
    closed = all_closed(idle, 13)
    check("idle", closed == 1000, f"{closed} of 1000 closed within 13 s")
    print(f"  1000 idle RTMP connections: {per:.1f} KiB each, {closed} closed by the deadline")

    # Handshakes that never end: C0 and a byte of C1 a second.
    slow = [socket.create_connection(("127.0.0.1", rtmp_port), timeout=5) for _ in range(100)]
    start = time.monotonic()
    for s in slow:
        s.sendall(b"\x03")
    while time.monotonic() - start < 6:
        for s in slow:
            try:
                s.sendall(b"\x00")
            except OSError:
                pass
        time.sleep(1)
    closed = all_closed(slow, 13, start)
    check("endless handshake", closed == 100, f"{closed} of 100 closed within 13 s")
    print(f"  100 handshakes of a byte a second: {closed} closed by the deadline")

    # Before publishing, what nobody let in may send: commands, at most
    # 64 KiB each, on at most 64 chunk streams.
    def attempt(name, data):
        before = rss_mib()
        s = rtmp_connect(rtmp_port)
        try:
            s.sendall(data)
        except OSError:
            pass
        ok = closed_within(s, 3)
        grew = rss_mib() - before
        s.close()
        check(name, ok, "not closed within 3 s")
        check(name, grew < 8, f"the server grew by {grew:.1f} MiB")
        print(f"  {name}: closed {'at once' if ok else 'NOT'}, server +{grew:.1f} MiB")

    attempt("a 0xFFFFFF-byte message", chunk_header(3, 20, 0, 0xFFFFFF) + bytes(4096))
    attempt("chunk size 0x7FFFFFFF, then a 1 MiB command",
            set_chunk_size(0x7FFFFFFF) + chunk_header(3, 20, 0, 1 << 20) + bytes(65536))
    many = set_chunk_size(16)
    for csid in range(64, 3064):
        many += chunk_header(csid, 20, 0, 100) + bytes(16)
    attempt("3000 chunk streams", many)

    # A publisher (loopback needs no key here) that begins 16 MiB frames on
    # chunk stream after chunk stream and finishes none: closed once they
    # hold 32 MiB.
    before = rss_mib()
    s = rtmp_connect(rtmp_port)
    s.sendall(set_chunk_size(1 << 20) +
              rtmp_message(3, 20, 0, amf_string("connect") + amf_number(1) +
                           amf_object({"app": "live", "tcUrl": f"rtmp://127.0.0.1:{rtmp_port}/live"})) +
              rtmp_message(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05") +
              rtmp_message(4, 20, 1, amf_string("publish") + amf_number(3) + b"\x05" +
                           amf_string("hostile") + amf_string("live")))
    answers = b""
    s.settimeout(0.2)
    deadline = time.monotonic() + 3
    while b"NetStream.Publish.Start" not in answers and time.monotonic() < deadline:
        try:
            answers += s.recv(65536)
        except socket.timeout:
            pass
    check("unfinished frames", b"NetStream.Publish.Start" in answers, "the publish was not taken")
    sent = 0
    try:
        for csid in range(5, 64):
            s.sendall(chunk_header(csid, 9, 1, 0xFFFFFF) + bytes(1 << 20))
            sent += 1
    except OSError:
        pass
    ok = closed_within(s, 3)
    grew = rss_mib() - before
    s.close()
    check("unfinished frames", ok, f"not closed after {sent} begun frames")
    check("unfinished frames", grew < 80, f"the server grew by {grew:.1f} MiB")
    print(f"  16 MiB frames begun on {sent} chunk streams: closed, server +{grew:.1f} MiB")
    after = wait_fds(base_fds + 2, 5)
    check("publishers", after <= base_fds + 2, f"{after} descriptors, {base_fds} before")


def rtmp_play(rtmp_port, name, rcvbuf=None, play=True):
    """An RTMP player past connect and createStream, and its play of
    live/NAME unless `play` is False."""
    s = rtmp_connect(rtmp_port, timeout=10, rcvbuf=rcvbuf)
    s.sendall(set_chunk_size(65536) +
              rtmp_message(3, 20, 0, amf_string("connect") + amf_number(1) +
                           amf_object({"app": "live", "tcUrl": f"rtmp://127.0.0.1:{rtmp_port}/live"})) +
              rtmp_message(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05"))
    if play:
        s.sendall(rtmp_message(8, 20, 1, amf_string("play") + amf_number(3) + b"\x05" +
                               amf_string(name) + amf_number(-1000)))
    return s


def answered(s, text, seconds):
    """What the server sent until `text` is in it (or `seconds` pass, or
    it closes)."""
    return read_answers(s, seconds, until=text)


def players():
    rtmp_port = int(sys.argv[5])
    more_descriptors()
    base_fds = fds()
    time.sleep(1)

    # Players that play and read nothing: each holds its queue's bound at
    # most, and is closed by the stall timeout (3 s).
    before = rss_mib()
    deaf = [rtmp_play(rtmp_port, stream, rcvbuf=4096) for _ in range(500)]
    peak = before
    for _ in range(40):  # 2 s
        peak = max(peak, rss_mib())
        time.sleep(0.05)
    held = fds()
    check("deaf players", held >= base_fds + 450, f"only {held - base_fds} held (the premise)")
    check("deaf players", peak - before <= 64, f"RSS {before:.0f} -> {peak:.0f} MiB")
    # (Read only once the timeout is past: a player read is no longer deaf.)
    time.sleep(3)
    closed = sum(closed_within(s, 7) for s in deaf)
    for s in deaf:
        s.close()
    check("deaf players", closed == 500, f"{closed} of 500 closed within 12 s")
    print(f"  500 players that read nothing: RSS {before:.0f} -> {peak:.0f} MiB, "
          f"descriptors {base_fds} -> {held}, {closed} closed by the stall timeout")

    # Players that flood pings and read nothing: one pong waits for each
    # at most.
    before = rss_mib()
    ping = rtmp_message(2, 4, 0, b"\x00\x06" + struct.pack(">I", 1234))
    flooders = [rtmp_play(rtmp_port, stream, rcvbuf=4096) for _ in range(100)]
    sent = 0
    for _ in range(20):
        for s in flooders:
            try:
                s.setblocking(False)
                sent += s.send(ping * 1024) // len(ping)
            except OSError:
                pass
    peak = rss_mib()
    time.sleep(4)
    closed = sum(closed_within(s, 6) for s in flooders)
    for s in flooders:
        s.close()
    check("ping floods", peak - before <= 32, f"RSS {before:.0f} -> {peak:.0f} MiB after {sent} pings")
    check("ping floods", closed == 100, f"{closed} of 100 closed within 12 s")
    print(f"  100 players flooding {sent} pings, reading nothing: RSS {before:.0f} -> {peak:.0f} MiB, "
          f"{closed} closed by the stall timeout")

    # A player that floods pings and reads: its stream goes on, and pongs
    # come between its messages.
    s = rtmp_play(rtmp_port, stream)
    got = answered(s, b"NetStream.Play.Start", 5)
    deadline = time.monotonic() + 3
    buf = b""
    while time.monotonic() < deadline:
        try:
            s.sendall(ping * 64)
        except OSError:
            break
        buf += read_answers(s, 0.05, poll=0.05)
    # (Counted roughly: the pong's and the video messages' type-0 headers.)
    pongs = buf.count(b"\x00\x07\x00\x00\x04\xd2")
    media = buf.count(b"\x17\x01") + buf.count(b"\x27\x01")
    s.close()
    check("pings while playing", b"NetStream.Play.Start" in got, "no Play.Start")
    check("pings while playing", pongs >= 1 and media >= 50,
          f"{pongs} pongs, about {media} video messages in 3 s")
    print(f"  a player flooding pings while it reads: {len(buf)} bytes in 3 s, {pongs} pongs, "
          f"about {media} video messages")

    # Players that never play: closed by the deadline for a play or a
    # publish (10 s).
    closed = all_closed([rtmp_play(rtmp_port, stream, play=False) for _ in range(200)], 13)
    check("never play", closed == 200, f"{closed} of 200 closed within 13 s")
    print(f"  200 players that never play: {closed} closed by the deadline")

    # After a play, what a player may send is as small as before it:
    # oversized messages and thousands of chunk streams close it.
    def after_play(name, data):
        before = rss_mib()
        s = rtmp_play(rtmp_port, stream)
        answered(s, b"NetStream.Play.Start", 5)
        try:
            s.sendall(data)
        except OSError:
            pass
        ok = closed_within(s, 3)
        s.close()
        check(name, ok, "not closed within 3 s")
        check(name, rss_mib() - before < 8, f"the server grew by {rss_mib() - before:.1f} MiB")
        print(f"  {name}: closed {'at once' if ok else 'NOT'}")

    after_play("a player's 1 MiB message", chunk_header(9, 9, 1, 1 << 20) + bytes(1 << 20))
    many = set_chunk_size(16)
    for csid in range(64, 3064):
        many += chunk_header(csid, 20, 0, 100) + bytes(16)
    after_play("a player's 3000 chunk streams", many)

    # Plays of streams that do not exist, one after another: each answered
    # StreamNotFound and closed.
    refused = 0
    start = time.monotonic()
    for i in range(300):
        s = rtmp_play(rtmp_port, f"nope{i}")
        refused += b"NetStream.Play.StreamNotFound" in answered(s, b"StreamNotFound", 3) and \
            closed_within(s, 3)
        s.close()
    took = time.monotonic() - start
    check("unknown streams", refused == 300, f"{refused} of 300 refused and closed")
    print(f"  300 plays of unknown streams: {refused} refused and closed in {took:.1f} s")
    after = wait_fds(base_fds + 2, 10)
    check("players", after <= base_fds + 2, f"{after} descriptors, {base_fds} before")


def client_hello():
    """The first flight of a real TLS client (Python's ssl on OpenSSL)."""
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls_attacks():
    https, ca = int(sys.argv[5]), sys.argv[6]
    secure = HonestViewer(tls=(https, ca))
    secure.start()
    time.sleep(1)
    base = fds()

    def tls_connect():
        s = socket.create_connection(("127.0.0.1", https), 5)
        return s

    # Plain HTTP on the HTTPS port: no handshake, closed (at most an alert
    # comes back, never an HTTP answer).
    s = tls_connect()
    s.sendall(b"GET /%s.flv HTTP/1.1\r\nHost: localhost\r\n\r\n" % stream.encode())
    got = read_all(s, 4096)
    s.close()
    check("plain HTTP on the HTTPS port", not got.startswith(b"HTTP/") and len(got) < 64,
          f"answered {got[:40]!r}")
    print(f"  plain HTTP on the HTTPS port: closed after {len(got)} bytes")

    # Half a ClientHello, then nothing: closed by the request deadline.
    hello = client_hello()
    s = tls_connect()
    s.sendall(hello[:len(hello) // 2])
    t0 = time.monotonic()
    s.settimeout(10)
    got = read_all(s, 4096)
    waited = time.monotonic() - t0
    s.close()
    check("a handshake that stops halfway", waited < 8, f"held for {waited:.1f} s")
    print(f"  a handshake that stops halfway: closed after {waited:.1f} s")

    # 1000 of those at once: memory bounded, all closed, viewers on.
    before = rss_mib()
    held = []
    for _ in range(1000):
        try:
            c = tls_connect()
            c.sendall(hello[:len(hello) // 2])
            held.append(c)
        except OSError:
            break
    time.sleep(1)
    grew = rss_mib() - before
    check("1000 unfinished handshakes", len(held) == 1000, f"only {len(held)} connected")
    # (The sanitizers' own bookkeeping takes several times as much.)
    bound = 400 if os.environ.get("FLVPACK_SANITIZED") == "1" else 64
    check("1000 unfinished handshakes", grew < bound, f"the server grew by {grew:.1f} MiB")
    after = wait_fds(base + 2, 10)
    closed = 0
    for c in held:
        c.settimeout(0.01)
        try:
            if c.recv(4096) == b"":
                closed += 1
        except ConnectionResetError:
            closed += 1
        except (socket.timeout, OSError):
            pass
        c.close()
    check("1000 unfinished handshakes", after <= base + 2, f"{after} descriptors, {base} before")
    check("1000 unfinished handshakes", closed == len(held), f"{closed} of {len(held)} closed")
    # Once they are gone their memory goes back to the system, not kept by
    # the allocator for later (a bounded wait for the server's sweep).
    deadline = time.monotonic() + 5
    while rss_mib() - before > 16 and time.monotonic() < deadline:
        time.sleep(0.2)
    left = rss_mib() - before
    if os.environ.get("FLVPACK_SANITIZED") != "1":  # the sanitizers' allocator keeps its own
        check("1000 unfinished handshakes", left <= 16, f"{left:.1f} MiB still held once closed")
    print(f"  1000 unfinished handshakes: server +{grew:.1f} MiB, {closed} closed, "
          f"descriptors {after} ({base} before), +{left:.1f} MiB once closed")

    # A client that offers TLS 1.0 only: refused with an alert.
    old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    old.check_hostname = False
    old.verify_mode = ssl.CERT_NONE
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the point of the client
        old.minimum_version = old.maximum_version = ssl.TLSVersion.TLSv1
    old.set_ciphers("DEFAULT:@SECLEVEL=0")
    try:
        with old.wrap_socket(tls_connect(), server_hostname="localhost") as c:
            refused = f"took {c.version()}"
    except ssl.SSLError as e:
        refused = None if "version" in str(e).lower() else str(e)
    except OSError as e:
        refused = None
    check("a TLS 1.0 client", refused is None, refused or "")
    print("  a TLS 1.0 client: refused")
    secure.finish()


viewer = HonestViewer()
viewer.start()
time.sleep(1)
{"close-after-408": close_after_408, "slow-readers": slow_readers, "fd-limit": fd_limit,
 "cap": cap, "bodies": bodies, "stalled-viewers": stalled_viewers, "watch": watch, "loop-gaps": loop_gaps,
 "late-joiner": late_joiner, "publishers": publishers, "players": players, "tls": tls_attacks}[case]()
viewer.finish()
for f in failures:
    print(f"FAIL: {case}: {f}")
sys.exit(1 if failures else 0)
