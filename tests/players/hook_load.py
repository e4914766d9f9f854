#!/usr/bin/env python3
"""hook_load.py PID PORT: plays of `flvpack serve` (process PID, on
127.0.0.1:PORT, its --on-play hook at hook_backend.py's /token with
--hook-timeout 1) while the backend is slow for some:

  - an honest viewer (?token=good, allowed at once) reads the stream and
    checks that video comes all along (no wait over 1 s);
  - 50 plays that the backend answers after 5 s (?token=good&slow): each
    refused (403) at the timeout, between 0.9 and 2.5 s;
  - then 1000 such plays at once: all refused within 4 s, the server's
    memory and descriptors bounded, and back once they are closed.

Every wait is bounded. Exit status 1 with a line per failure."""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc  # noqa: E402
from wire import BadTag, flv_tags  # noqa: E402

pid, port = int(sys.argv[1]), int(sys.argv[2])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def fds():
    return proc.fds(pid)


def rss_mib():
    return proc.rss_mib(pid)


def play(query, version=b"1.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /s.flv?%s HTTP/%s\r\nHost: a\r\n\r\n" % (query.encode(), version))
    return s


def status_of(s, seconds):
    """The response's status code, or None within `seconds`."""
    s.settimeout(seconds)
    try:
        head = s.recv(4096)
    except OSError:
        return None
    return int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else None


class Honest(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.stop, self.video, self.longest, self.problem = False, 0, 0.0, None

    def run(self):
        s = play("token=good", b"1.0")  # a body that ends at close: bare FLV
        buf = b""
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, buf = buf.split(b"\r\n\r\n", 1)
        if b" 200 " not in head.split(b"\r\n")[0] + b" ":
            self.problem = head.split(b"\r\n")[0].decode()
            return
        s.settimeout(5)
        pos, seen = 13, time.monotonic()
        while not self.stop:
            try:
                for kind, _, _, end in list(flv_tags(buf, pos)):
                    if kind == 9:
                        now = time.monotonic()
                        self.longest = max(self.longest, now - seen)
                        seen, self.video = now, self.video + 1
                    pos = end
            except BadTag as e:
                self.problem = str(e)
                return
            buf, pos = buf[pos:], 0
            try:
                chunk = s.recv(65536)
            except OSError as e:
                self.problem = str(e)
                return
            if not chunk:
                self.problem = "the server closed the stream"
                return
            buf += chunk


honest = Honest()
honest.start()
time.sleep(1)

# 50 slow decisions, one after another in groups of 10.
took = []
for group in range(5):
    socks = [play("token=good&slow") for _ in range(10)]
    start = time.monotonic()
    codes = [status_of(s, 5) for s in socks]
    took.append(time.monotonic() - start)
    for s in socks:
        s.close()
    check(codes == [403] * 10, f"slow plays: {codes}")
check(0.9 <= min(took) and max(took) <= 2.5, f"slow plays refused after {took}")
print(f"  50 plays at a backend that answers in 5 s: refused (403) after "
      f"{min(took):.2f} to {max(took):.2f} s")

# 1000 at once.
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
base_fds, base_rss = fds(), rss_mib()
start = time.monotonic()
socks = [play("token=good&slow") for _ in range(1000)]
peak_fds, peak_rss = fds(), rss_mib()
codes = []
for s in socks:
    codes.append(status_of(s, max(0.1, 4 - (time.monotonic() - start))))
    peak_fds, peak_rss = max(peak_fds, fds()), max(peak_rss, rss_mib())
took = time.monotonic() - start
for s in socks:
    s.close()
refused = codes.count(403)
check(refused == 1000, f"1000 plays: {refused} refused within 4 s ({set(codes)})")
# Each waiting play holds its socket; the backend gets 64 connections at most.
check(peak_fds <= base_fds + 1000 + 64 + 16, f"descriptors {base_fds} -> {peak_fds}")
check(peak_rss - base_rss <= 64, f"RSS {base_rss:.0f} -> {peak_rss:.0f} MiB")
deadline = time.monotonic() + 10
while fds() > base_fds + 2 and time.monotonic() < deadline:
    time.sleep(0.1)
after = fds()
check(after <= base_fds + 2, f"descriptors {after} once closed, {base_fds} before")
print(f"  1000 plays at once at the slow backend: {refused} refused in {took:.1f} s; "
      f"descriptors {base_fds} -> {peak_fds} -> {after}, RSS {base_rss:.0f} -> {peak_rss:.0f} MiB")

honest.stop = True
honest.join(6)
check(honest.problem is None and honest.video > 0, f"honest viewer: {honest.problem}")
check(honest.longest <= 1.0, f"honest viewer waited {honest.longest:.2f} s for a video tag")
print(f"  honest viewer: {honest.video} video tags, longest wait {honest.longest:.2f} s")
for f in failures:
    print(f"FAIL: {f}")
sys.exit(1 if failures else 0)
