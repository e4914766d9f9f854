#!/usr/bin/env python3
"""rtmp_attempts.py MODE RTMP_PORT [ARGS]: publish attempts at serve's RTMP
ingest on 127.0.0.1, as a hostile client makes them, for the caller to
judge the server's log. Prints one line of figures; exits 1 with a reason
when an answer is not what a refused publisher must get.

  names COUNT      publishes under names that forge log lines (CR LF), reach
                   the terminal (ESC), hold NUL, or are 60 000 bytes long,
                   COUNT of each: each refused as BadName
  wrong-key NAME KEY COUNT  COUNT publishes of NAME with KEY one after
                   another: each refused as Unauthorized; prints how long
                   each refusal took, in ms
  flood NAME COUNT  COUNT publishes of NAME without a key at once
  quick COUNT PARALLEL  COUNT publishers of names of their own, PARALLEL at a
                   time, each publishing and leaving as soon as it is taken;
                   prints how many were refused and how long the decisions
                   took (the publish to its onStatus), in ms
  codec NAME TYPE BYTE  a publish of NAME whose first media message (TYPE 8
                   audio or 9 video) begins with BYTE (hex): a codec serve does
                   not carry; prints the onStatus the encoder was told
  cap              a connect while the server holds its --max-publishers:
                   refused with NetConnection.Connect.Rejected after the
                   handshake, not reset

Every loop is bounded in count and time."""
import socket
import sys
import threading
import time

from wire import (amf_number, amf_object, amf_string, read_answers, rtmp_connect, rtmp_message,
                  set_chunk_size)

mode, port = sys.argv[1], int(sys.argv[2])



def answers_until_closed(s, seconds):
    """What the server sends until it closes, within `seconds`."""
    got = read_answers(s, seconds, poll=0.5)
    s.close()
    return got


def publish(name, connect_only=False):
    """One attempt: handshake, connect, createStream, publish NAME; the
    server's answers and how long until it closed."""
    s = rtmp_connect(port)
    start = time.monotonic()
    data = set_chunk_size(1 << 20) + rtmp_message(
        3, 20, 0, amf_string("connect") + amf_number(1) +
        amf_object({"app": "live", "tcUrl": f"rtmp://127.0.0.1:{port}/live"}))
    if not connect_only:
        data += rtmp_message(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05")
        data += rtmp_message(4, 20, 1, amf_string("publish") + amf_number(3) + b"\x05" +
                             b"\x02" + len(name).to_bytes(2, "big") + name + amf_string("live"))
    s.sendall(data)
    got = answers_until_closed(s, 15)
    return got, time.monotonic() - start


def fail(why):
    print(why)
    sys.exit(1)


if mode == "names":
    count = int(sys.argv[3])
    shapes = [b"cam\r\n23:59:59 flvpack: FORGED line", b"\x1b[2J\x1b]0;pwned\x07cam",
              b"a\x00b", b"n" * 60000]
    for _ in range(count):
        for shape in shapes:
            got, _ = publish(shape)
            if b"NetStream.Publish.BadName" not in got:
                fail(f"{shape[:20]!r}: not refused as BadName: {got[-200:]!r}")
    print(f"{count * len(shapes)} publishes under hostile names, each refused as BadName")
elif mode == "wrong-key":
    name, key, count = sys.argv[3], sys.argv[4], int(sys.argv[5])
    took = []
    for _ in range(count):
        got, seconds = publish(f"{name}?key={key}".encode())
        if b"NetStream.Publish.Unauthorized" not in got:
            fail(f"a wrong key not refused as Unauthorized: {got[-200:]!r}")
        took.append(round(seconds * 1000))
    print(" ".join(map(str, took)))
elif mode == "flood":
    name, count = sys.argv[3].encode(), int(sys.argv[4])
    refused = [0]
    lock = threading.Lock()

    def one():
        try:
            got, _ = publish(name)
        except OSError:
            return
        if b"NetStream.Publish.Unauthorized" in got:
            with lock:
                refused[0] += 1

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    print(f"{refused[0]} of {count} key-less publishes refused")
elif mode == "quick":
    count, parallel = int(sys.argv[3]), int(sys.argv[4])
    took, refused, lock = [], [0], threading.Lock()
    names = iter(range(count))

    def worker():
        while True:
            with lock:
                i = next(names, None)
            if i is None:
                return
            s = rtmp_connect(port)
            s.sendall(set_chunk_size(1 << 20) + rtmp_message(
                3, 20, 0, amf_string("connect") + amf_number(1) +
                amf_object({"app": "live", "tcUrl": f"rtmp://127.0.0.1:{port}/live"})) +
                rtmp_message(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05"))
            read_answers(s, 10, until=b"_result", poll=0.5)
            start = time.monotonic()
            name = f"quick{i}".encode()
            s.sendall(rtmp_message(4, 20, 1, amf_string("publish") + amf_number(3) + b"\x05" +
                                   amf_string(name.decode()) + amf_string("live")))
            got = read_answers(s, 15, until=b"NetStream.Publish.", poll=0.5)
            seconds = time.monotonic() - start
            if b"NetStream.Publish.Start" not in got:  # (the rest of its onStatus)
                got += read_answers(s, 1, until=b"NetStream.Publish.Start", poll=0.1)
            with lock:
                took.append(seconds * 1000)
                if b"NetStream.Publish.Start" not in got:
                    refused[0] += 1
            s.close()

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    took.sort()
    print(f"{refused[0]} of {len(took)} refused; decisions took {took[len(took) // 2]:.0f} ms "
          f"(median), {took[-1]:.0f} ms at most")
elif mode == "codec":
    name, kind, first = sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5])
    s = rtmp_connect(port)
    s.sendall(set_chunk_size(1 << 20) + rtmp_message(
        3, 20, 0, amf_string("connect") + amf_number(1) +
        amf_object({"app": "live", "tcUrl": f"rtmp://127.0.0.1:{port}/live"})) +
        rtmp_message(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05") +
        rtmp_message(4, 20, 1, amf_string("publish") + amf_number(3) + b"\x05" +
                     amf_string(name) + amf_string("live")))
    got = read_answers(s, 10, until=b"NetStream.Publish.Start", poll=0.5)
    if b"NetStream.Publish.Start" not in got:
        fail(f"the publish was not taken: {got[-200:]!r}")
    s.sendall(rtmp_message(5 if kind == 8 else 6, kind, 1, first + bytes(64)))
    told = answers_until_closed(s, 10)
    at = told.find(b"NetStream.Publish.Rejected")
    if at < 0:
        fail(f"not told NetStream.Publish.Rejected before the close: {told[-200:]!r}")
    desc = told.find(b"description", at)
    text = told[desc + 14:desc + 14 + int.from_bytes(told[desc + 12:desc + 14], "big")] if desc > 0 else b""
    print(f"NetStream.Publish.Rejected: {text.decode(errors='replace')}")
elif mode == "cap":
    try:
        got, seconds = publish(b"", connect_only=True)
    except (EOFError, OSError) as e:
        fail(f"no handshake at the cap: {e}")
    if b"NetConnection.Connect.Rejected" not in got:
        fail(f"no NetConnection.Connect.Rejected at the cap: {got[-200:]!r}")
    print(f"connect at the cap: NetConnection.Connect.Rejected, closed after {seconds * 1000:.0f} ms")
