#!/usr/bin/env python3
"""The live benchmark: flvpack serve against node-media-server and against
the least a server can do (flvpack_live_limit), side by side in one run.

    run_live.py FLVPACK BINDIR NODE_MODULES RESULTS.json PICTURE.png PAGE.md

BINDIR holds flvpack_live_load, flvpack_live_limit and the allocation
counter. Every server is started here, on loopback at free ports, and
stopped by its PID; every run is bounded in time. The load client checks
every viewer's stream and fails loudly on a broken one: a broken stream
fails the benchmark.
"""
import atexit
import json
import os
import platform
import random
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

FLVPACK, BINDIR, MODULES, RESULTS, PICTURE, README = map(os.path.abspath, sys.argv[1:7])
QUICK = os.environ.get("LIVE_BENCH_QUICK") == "1"
# LIVE_BENCH_BEFORE=FLVPACK: an earlier build of the command, measured side
# by side with this one (one stream of many viewers, many small streams),
# alternately, in the part "before" (LIVE_BENCH_ONLY=before runs it alone).
BEFORE = os.path.abspath(os.environ["LIVE_BENCH_BEFORE"]) if os.environ.get("LIVE_BENCH_BEFORE") else None
LOAD = os.path.join(BINDIR, "flvpack_live_load")
LIMIT = os.path.join(BINDIR, "flvpack_live_limit")
MALLOC_COUNT = os.path.join(BINDIR, "libflvpack_malloc_count.so")
COUNTS = [10, 100, 500, 1000, 2000, 5000, 10000] if not QUICK else [10, 100]
CLIENT_THREADS = 8
work = tempfile.mkdtemp(prefix="flvpack-live-bench-")

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def log(*args):
    print("live-bench:", *args, file=sys.stderr, flush=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args],
                   check=True, timeout=600)


def make_source(path, size, video_rate, audio_rate, seconds):
    if os.path.exists(path):
        return
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
           "-c:v", "libx264", "-preset", "veryfast", "-b:v", video_rate, "-maxrate", video_rate,
           "-bufsize", video_rate, "-g", "50", "-bf", "2", "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-b:a", audio_rate, "-f", "flv", path)


RUNNING = []


def end_process(proc, sig, seconds):
    """Asks the process to stop (by its PID), then kills it after `seconds`."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@atexit.register
def stop_all():
    for server in list(RUNNING):
        server.stop()


class Server:
    """One server under test, started at free ports, stopped by its PID."""

    def __init__(self, kind, threads=1, streams=1, preload=False, options=(), pin=(), tls=False,
                 rtmp=False, binary=FLVPACK):
        self.kind, self.streams = kind, streams
        self.http = free_port()
        self.logfile = open(os.path.join(work, f"{kind}-{self.http}.log"), "w")
        env = dict(os.environ)
        self.counts = None
        if preload:
            self.counts = os.path.join(work, f"malloc-{self.http}.txt")
            env.update(LD_PRELOAD=MALLOC_COUNT, MALLOC_COUNT_FILE=self.counts)
        if kind == "flvpack":
            self.feeds = [free_port() for _ in range(streams)]
            inputs = [f"s{i}=tcp://127.0.0.1:{p}?listen=1" for i, p in enumerate(self.feeds)]
            base = f"http://127.0.0.1:{self.http}"
            if tls:
                https = free_port()
                options = [*options, "--https", f"127.0.0.1:{https}", "--tls-cert", CERT, "--tls-key", KEY]
                base = f"https://127.0.0.1:{https}"
            if rtmp:
                # Its players: each stream of the command line plays as live/NAME.
                port = free_port()
                options = [*options, "--rtmp", f"127.0.0.1:{port}"]
            cmd = [*pin, binary, "serve", "--listen", f"127.0.0.1:{self.http}", "--threads", str(threads),
                   *options, *inputs]
            self.urls = [f"{base}/s{i}.flv" for i in range(streams)]
            if rtmp:
                self.urls = [f"rtmp://127.0.0.1:{port}/live/s{i}" for i in range(streams)]
            self.feed_urls = [f"tcp://127.0.0.1:{p}" for p in self.feeds]
        elif kind == "nms":
            rtmp = free_port()
            script = (f"const NMS = require('{MODULES}/node-media-server');"
                      f"new NMS({{ bind: '127.0.0.1', rtmp: {{ port: {rtmp} }}, http: {{ port: {self.http} }} }}).run();")
            cmd = ["node", "-e", script]
            self.urls = [f"http://127.0.0.1:{self.http}/live/s{i}.flv" for i in range(streams)]
            self.feed_urls = [f"rtmp://127.0.0.1:{rtmp}/live/s{i}" for i in range(streams)]
        else:  # the limit
            cmd = [LIMIT, "--source", SOURCE, "--port", str(self.http), "--seconds", "300"]
            self.urls = [f"http://127.0.0.1:{self.http}/s0.flv"]
            self.feed_urls = [None]
        self.proc = subprocess.Popen(cmd, stdout=self.logfile, stderr=subprocess.STDOUT, env=env, cwd=work)
        RUNNING.append(self)
        if not wait_listening(self.http, 15):
            self.stop()
            raise RuntimeError(f"{kind} did not start; see {self.logfile.name}")

    def stop(self):
        if self in RUNNING:
            RUNNING.remove(self)
        end_process(self.proc, signal.SIGINT if self.kind == "flvpack" else signal.SIGTERM, 10)
        self.logfile.close()


def load(server, viewers, source, stream=0, joins=0, measure=8.0, lead=3.0, warmup=3.0,
         threads=CLIENT_THREADS, feed=True, label="", extra=(), pin=()):
    # Viewers arrive over a few seconds (500 a second), as an audience
    # does, not all in one instant: every arrival costs a GOP burst.
    ramp = min(20.0, max(0.5, viewers / 500))
    cmd = [*pin, LOAD, "--source", source, "--url", server.urls[stream], "--viewers", str(viewers),
           "--threads", str(threads), "--lead", str(lead), "--ramp", str(ramp), "--warmup", str(warmup),
           "--measure", str(measure), "--joins", str(joins), "--server-pid", str(server.proc.pid),
           "--label", label, *extra]
    if feed and server.feed_urls[stream]:
        cmd += ["--feed", server.feed_urls[stream]]
    if server.counts:
        cmd += ["--malloc-count", server.counts]
    limit = lead + ramp + warmup + measure + 60
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=limit)
    if out.returncode == 2 or not out.stdout.strip():
        raise RuntimeError(f"load client failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


def kept_up(r):
    return r["broken"] == 0 and r["lost"] == 0 and r["behind"] == 0 and r["started"] == r["viewers"]


# --- the sources -----------------------------------------------------------
SOURCE = os.path.join(work, "src-720p.flv")
SMALL = os.path.join(work, "src-360p.flv")
log("making the sources (1280x720 2.5 Mbit/s + 128 kbit/s AAC; 640x360 436 + 64 kbit/s)")
make_source(SOURCE, "1280x720", "2500k", "128k", 240)
make_source(SMALL, "640x360", "436k", "64k", 90)

results = {"machine": {}, "fanout": {}, "latency": {}, "join_ffmpeg_ms": {}, "many_streams": {},
           "many_published": {}, "memory": {}, "allocations": {}}
# LIVE_BENCH_ONLY=latency,memory runs those parts alone and keeps the rest
# of RESULTS as it was.
ONLY = [x for x in os.environ.get("LIVE_BENCH_ONLY", "").split(",") if x]
if ONLY:
    with open(RESULTS) as f:
        results.update(json.load(f))


def wanted(part):
    return not ONLY or part in ONLY


cpu = "unknown"
with open("/proc/cpuinfo") as f:
    for line in f:
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
results["machine"] = {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(),
                      "load_client_threads": CLIENT_THREADS}
broken = []


def save():
    with open(RESULTS, "w") as f:
        json.dump(results, f, indent=1)
        f.write("\n")


# --- fan-out: N viewers of one stream, until a server falls behind -------
if wanted("fanout"):
    configs = [("flvpack-1", "flvpack", 1), ("flvpack-4", "flvpack", 4), ("nms", "nms", 1), ("limit", "limit", 1)]
    for name, kind, threads in configs:
        results["fanout"][name] = []
        for n in COUNTS:
            server = Server(kind, threads)
            try:
                r = load(server, n, SOURCE, joins=100 if n <= 5000 else 0, label=f"{name} x{n}",
                         feed=kind != "limit")
            finally:
                server.stop()
            results["fanout"][name].append(r)
            save()
            log(f"{name:10} {n:6} viewers: server {r['server_cpu_cores']:.2f} cores, {r['server_rss_mib']:.0f} MiB, "
                f"{r['delivered_gbit_s']:.2f} Gbit/s, min rate {r['rate_min_ratio']:.2f}, behind {r['behind']}, "
                f"broken {r['broken']}, join median {r['join_ms']['median']:.1f} ms, client {r['client_cpu_cores']:.2f} cores")
            if r["broken"]:
                broken.append(r)
            if not kept_up(r):
                break

# --- the write budget (--latency): 4000 viewers on 4 threads (the server
# on cores 0-3, the load client on 4-11) and 8000 on one thread (core 0),
# three runs each, beside the minimal server on one core ----------------
ncpu = os.cpu_count() or 1
pinned = ncpu >= 12
pin_server = ["taskset", "-c", "0-3"] if pinned else []
pin_one = ["taskset", "-c", "0"] if pinned else []
pin_client = ["taskset", "-c", "4-11"] if pinned else []


def budget_runs(kind, threads, viewers, options, pin, label):
    runs = []
    for run in range(3 if not QUICK else 1):
        server = Server(kind, threads, options=options, pin=pin)
        try:
            r = load(server, viewers, SOURCE, label=label, pin=pin_client, feed=kind != "limit")
        finally:
            server.stop()
        runs.append(r)
        if r["broken"]:
            broken.append(r)
    return {
        "viewers": viewers, "threads": threads, "pinned": pinned, "runs": runs,
        "server_cpu_cores": statistics.median(r["server_cpu_cores"] for r in runs),
        "delay_median_ms": statistics.median(r["delay_ms"]["median"] for r in runs),
        "delay_p99_ms": statistics.median(r["delay_ms"]["p99"] for r in runs),
        "kept_up": all(kept_up(r) for r in runs),
    }


def log_budget(name, b):
    log(f"{name}: {b['server_cpu_cores']:.2f} cores, delay {b['delay_median_ms']:.1f} ms median, "
        f"{b['delay_p99_ms']:.1f} ms p99, kept up: {b['kept_up']}")


if wanted("latency"):
    four, one = (4000, 8000) if not QUICK else (100, 200)
    results["latency"] = {}
    for budget in [0, 10, 40, 350]:
        b = budget_runs("flvpack", 4, four, ["--latency", str(budget)], pin_server, f"--latency {budget} x{four}")
        results["latency"][str(budget)] = b
        save()
        log_budget(f"4 threads, --latency {budget:3}, {four} viewers", b)
    results["latency_one_thread"] = {}
    for budget in [40, 100]:
        b = budget_runs("flvpack", 1, one, ["--latency", str(budget)], pin_one, f"1 thread --latency {budget} x{one}")
        results["latency_one_thread"][str(budget)] = b
        save()
        log_budget(f"1 thread, --latency {budget:3}, {one} viewers", b)
    results["latency_limit"] = {}
    for n in [four, one]:
        b = budget_runs("limit", 1, n, [], pin_one, f"limit x{n}")
        results["latency_limit"][str(n)] = b
        save()
        log_budget(f"minimal server, {n} viewers", b)

# --- TLS: one thread on one core, viewers over HTTP and over HTTPS, up to
# the count it holds each way ---------------------------------------------
if wanted("tls"):
    CERT, KEY = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", KEY, "-out", CERT, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    results["tls"] = {}
    for way in ["http", "https"]:
        rows = []
        for n in [500, 1000, 2000, 3000, 4000] if not QUICK else [10, 50]:
            server = Server("flvpack", 1, pin=pin_one, tls=way == "https")
            try:
                r = load(server, n, SOURCE, label=f"{way} x{n}", pin=pin_client)
            finally:
                server.stop()
            rows.append(r)
            if r["broken"]:
                broken.append(r)
            log(f"{way:5} {n:5} viewers on one thread: {r['server_cpu_cores']:.2f} cores, "
                f"{r['server_rss_max_mib']:.0f} MiB, behind {r['behind']}")
            if not kept_up(r):
                break
        held = [r for r in rows if kept_up(r)]
        results["tls"][way] = {
            "runs": rows, "held": max((r["viewers"] for r in held), default=0),
            "cpu_ms_per_viewer_second": {r["viewers"]: r["server_cpu_cores"] * 1000 / r["viewers"] for r in held},
            "rss_mib": {r["viewers"]: r["server_rss_max_mib"] for r in held},
        }
        save()

# --- RTMP play: players beside HTTP viewers of the same stream, one thread
# on one core, each count run both ways in turn; the join time (connect to
# the first key frame's first byte) of 100 viewers joining during each.
# Up to 600 with a write per tag (1000 fill the core: a share of it, not a
# cost per viewer), and 1000 to 4000 with --latency 350 ---------------
if wanted("rtmp_play"):
    results["rtmp_play"] = {"http": [], "rtmp": []}
    counts = [(1, 0), (100, 0), (300, 0), (600, 0), (1000, 350), (2000, 350), (4000, 350)]
    for n, budget in counts if not QUICK else [(1, 0), (10, 350)]:
        row = {}
        for way in ["http", "rtmp"]:
            server = Server("flvpack", 1, pin=pin_one, rtmp=way == "rtmp",
                            options=["--latency", str(budget)] if budget else [])
            try:
                r = load(server, n, SOURCE, joins=100 if not QUICK else 5, pin=pin_client,
                         label=f"{way} x{n}" + (f" --latency {budget}" if budget else ""))
            finally:
                server.stop()
            r["latency"] = budget
            if r["broken"]:
                broken.append(r)
            results["rtmp_play"][way].append(r)
            row[way] = r
        h, p = row["http"], row["rtmp"]
        log(f"{n:5} viewers on one thread, --latency {budget:3}: HTTP {h['server_cpu_cores']:.3f} cores, RTMP {p['server_cpu_cores']:.3f} "
            f"({p['server_cpu_cores'] / max(h['server_cpu_cores'], 1e-9):.2f}x); join median "
            f"{h['join_ms']['median']:.2f} / {p['join_ms']['median']:.2f} ms, worst {h['join_ms']['max']:.2f} / "
            f"{p['join_ms']['max']:.2f} ms; kept up {kept_up(h)} / {kept_up(p)}")
        save()

# --- HLS: viewers per core over HTTP-FLV, LL-HLS (200 ms parts) and HLS
# (2 s segments), one stream on one thread, side by side; and Debian's
# nginx on one core serving the same playlist and part from files at the
# pace of LL-HLS (a playlist and a part every 200 ms per viewer) ---------
def hls_snapshot(root):
    """A running stream's media playlist and its last part, as files under
    root at their own paths: what nginx serves."""
    import urllib.request
    server = Server("flvpack", 1)
    url = server.urls[0].replace(".flv", ".m3u8")
    cmd = [LOAD, "--source", SOURCE, "--url", url, "--viewers", "1", "--threads", "1", "--lead", "1",
           "--ramp", "0", "--warmup", "2", "--measure", "6", "--feed", server.feed_urls[0], "--hls", "parts"]
    client = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(6)
        base = f"http://127.0.0.1:{server.http}"
        media = urllib.request.urlopen(url, timeout=10).read().decode().strip().split("\n")[-1]
        media_path = "/" + media
        text = urllib.request.urlopen(base + media_path, timeout=10).read()
        part = [l for l in text.decode().split("\n") if l.startswith("#EXT-X-PART:")][-1]
        part_uri = part.split('URI="')[1].split('"')[0]
        part_path = media_path.rsplit("/", 1)[0] + "/" + part_uri
        body = urllib.request.urlopen(base + part_path, timeout=10).read()
        for path, data in ((media_path, text), (part_path, body)):
            os.makedirs(os.path.dirname(root + path), exist_ok=True)
            with open(root + path, "wb") as out:
                out.write(data)
        return media_path, len(text), len(body)
    finally:
        client.wait(timeout=30)
        server.stop()


if wanted("hls"):
    counts = [100, 500, 1000, 2000, 4000] if not QUICK else [10, 100]
    results["hls"] = {"counts": counts, "http-flv": [], "ll-hls": [], "hls": [], "nginx": []}
    root = os.path.join(work, "nginx-hls")
    media_path, playlist_bytes, part_bytes = hls_snapshot(root)
    results["hls"]["nginx_files"] = {"playlist_bytes": playlist_bytes, "part_bytes": part_bytes}
    conf = os.path.join(work, "nginx-hls.conf")
    nginx_port = free_port()
    with open(conf, "w") as c:
        c.write(f"worker_processes 1; master_process off; daemon off; pid {work}/nginx-hls.pid;\n"
                f"error_log {work}/nginx-hls.err warn;\n"
                f"events {{ worker_connections 16384; }}\n"
                f"http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
                f"  types {{ application/vnd.apple.mpegurl m3u8; video/mp4 m4s; }}\n"
                f"  client_body_temp_path {work}/nginx-t; proxy_temp_path {work}/nginx-t;\n"
                f"  fastcgi_temp_path {work}/nginx-t; uwsgi_temp_path {work}/nginx-t; scgi_temp_path {work}/nginx-t;\n"
                f"  server {{ listen 127.0.0.1:{nginx_port}; root {root}; }} }}\n")
    for n in counts:
        row = {}
        for way in ["http-flv", "ll-hls", "hls", "nginx"]:
            if way == "nginx":
                proc = subprocess.Popen([*pin_one, "nginx", "-c", conf, "-p", work],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_listening(nginx_port)

                class Static:
                    urls = [f"http://127.0.0.1:{nginx_port}{media_path}"]
                    feed_urls = [None]
                    counts = None
                Static.proc = proc
                try:
                    r = load(Static, n, SOURCE, feed=False, pin=pin_client, label=f"nginx x{n}",
                             extra=["--hls", "paced:200"])
                finally:
                    end_process(proc, signal.SIGTERM, 10)
                results["hls"][way].append(r)
                row[way] = r
                continue
            options = ["--hls-part", "0", "--hls-segment", "2"] if way == "hls" else []
            server = Server("flvpack", 1, pin=pin_one, options=options)
            if way != "http-flv":
                server.urls = [u.replace(".flv", ".m3u8") for u in server.urls]
            try:
                r = load(server, n, SOURCE, pin=pin_client, label=f"{way} x{n}",
                         extra=["--hls", "parts" if way == "ll-hls" else "segments"] if way != "http-flv" else [])
            finally:
                server.stop()
            if r["broken"]:
                broken.append(r)
            results["hls"][way].append(r)
            row[way] = r
        log(f"{n:5} viewers on one thread: cores HTTP-FLV {row['http-flv']['server_cpu_cores']:.3f}, "
            f"LL-HLS {row['ll-hls']['server_cpu_cores']:.3f}, HLS {row['hls']['server_cpu_cores']:.3f}, "
            f"nginx (files, LL pace) {row['nginx']['server_cpu_cores']:.3f}; LL-HLS frame to viewer "
            f"median {row['ll-hls']['delay_ms']['median']:.0f} ms, p99 {row['ll-hls']['delay_ms']['p99']:.0f}; "
            f"kept up {kept_up(row['http-flv'])} / {kept_up(row['ll-hls'])} / {kept_up(row['hls'])}")
        save()

# --- join to the first decoded picture in FFmpeg, at 1000 viewers --------
if wanted("joins"):
    joins_n = 100 if not QUICK else 5
    for name, kind, threads in [("flvpack-4", "flvpack", 4), ("nms", "nms", 1)]:
        server = Server(kind, threads)
        background = subprocess.Popen(
            [LOAD, "--source", SOURCE, "--url", server.urls[0], "--feed", server.feed_urls[0],
             "--viewers", "1000" if not QUICK else "10", "--threads", str(CLIENT_THREADS), "--lead", "3",
             "--ramp", "0.5", "--warmup", "1", "--measure", "200"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(6)
        times = []
        rng = random.Random(7)
        failed = 0
        started = time.monotonic()
        for i in range(joins_n):
            if time.monotonic() - started > 180:
                break
            time.sleep(rng.uniform(0, 0.3))
            t0 = time.monotonic()
            try:
                p = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", server.urls[0],
                                    "-frames:v", "1", "-f", "null", "-"], capture_output=True, timeout=20)
                ok = p.returncode == 0
            except subprocess.TimeoutExpired:
                ok = False
            if ok:
                times.append((time.monotonic() - t0) * 1000)
            else:
                failed += 1
        end_process(background, signal.SIGTERM, 30)
        server.stop()
        times.sort()
        results["join_ffmpeg_ms"][name] = {"n": len(times), "of": joins_n, "failed": failed, "median": statistics.median(times) if times else None,
                                           "max": max(times) if times else None, "all": [round(t, 1) for t in times]}
        log(f"{name}: FFmpeg's first picture after {results['join_ffmpeg_ms'][name]['median']} ms (median)")
    # FFmpeg's own start-up, for scale: the same command on a local file.
    t0 = time.monotonic()
    ffmpeg("-i", SOURCE, "-frames:v", "1", "-f", "null", "-")
    results["join_ffmpeg_ms"]["ffmpeg_startup_local_file"] = round((time.monotonic() - t0) * 1000, 1)

def small_streams(server, streams):
    """Ten viewers of each of the server's small streams, a load client each."""
    procs = []
    for i in range(streams):
        cmd = [LOAD, "--source", SMALL, "--url", server.urls[i], "--viewers", "10", "--threads", "1",
               "--lead", "4", "--ramp", "0.5", "--warmup", "3", "--measure", "8", "--server-pid",
               str(server.proc.pid)]
        if server.feed_urls[i]:
            cmd += ["--feed", server.feed_urls[i]]
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    reports = []
    for p in procs:
        out, _ = p.communicate(timeout=120)
        if out.strip():
            reports.append(json.loads(out))
    return reports


# --- many streams: 100 of 500 kbit/s x 10 viewers, against 1 x 1000 ------
if wanted("many_streams"):
    streams = 100 if not QUICK else 4
    for name, kind, threads in [("flvpack-4", "flvpack", 4), ("nms", "nms", 1)]:
        server = Server(kind, threads, streams=streams)
        try:
            reports = small_streams(server, streams)
        finally:
            server.stop()
        one = Server(kind, threads)
        try:
            single = load(one, 10 * streams, SMALL, label=f"{name} 1 stream x{10 * streams}")
        finally:
            one.stop()
        many = {
            "streams": streams, "viewers_each": 10, "reports": len(reports),
            "server_cpu_cores": statistics.median(r["server_cpu_cores"] for r in reports) if reports else None,
            "server_rss_mib": max(r["server_rss_max_mib"] for r in reports) if reports else None,
            "broken": sum(r["broken"] for r in reports), "behind": sum(r["behind"] for r in reports),
            "started": sum(r["started"] for r in reports),
            "one_stream": {"viewers": single["viewers"], "server_cpu_cores": single["server_cpu_cores"],
                           "server_rss_mib": single["server_rss_max_mib"], "broken": single["broken"],
                           "behind": single["behind"]},
        }
        results["many_streams"][name] = many
        broken += [r for r in reports if r["broken"]] + ([single] if single["broken"] else [])
        log(f"{name}: {streams} streams x 10: {many['server_cpu_cores']} cores, {many['server_rss_mib']} MiB; "
            f"1 x {10 * streams}: {single['server_cpu_cores']:.2f} cores, {single['server_rss_max_mib']:.0f} MiB")

# --- published streams: RTMP publishers of 0.5 Mbit/s with 2 viewers each,
# the server on cores 0-3 (flvpack with 4 threads) and the load client (its
# publishers and viewers in one process) on cores 4-11 -------------------
def published_run(streams, kind="flvpack", options=(), over="rtmp"):
    """`over`: the publishers' protocol, "rtmp" or "srt" (MPEG-TS over SRT)."""
    http, rtmp = free_port(), free_port()
    logfile = open(os.path.join(work, f"published-{http}.log"), "w")
    feed = f"rtmp://127.0.0.1:{rtmp}/live/s{{}}"
    if over == "srt":
        srt = free_port()
        options = [*options, "--srt", f"127.0.0.1:{srt}"]
        feed = f"srt://127.0.0.1:{srt}?streamid=publish:live/s{{}}"
    if kind == "flvpack":
        cmd = [*pin_server, FLVPACK, "serve", "--listen", f"127.0.0.1:{http}", "--rtmp", f"127.0.0.1:{rtmp}",
               "--threads", "4", *options]
    else:
        script = (f"const NMS = require('{MODULES}/node-media-server');"
                  f"new NMS({{ bind: '127.0.0.1', rtmp: {{ port: {rtmp} }}, http: {{ port: {http} }} }}).run();")
        cmd = [*pin_server, "node", "-e", script]
    proc = subprocess.Popen(cmd, stdout=logfile, stderr=subprocess.STDOUT, cwd=work)
    label = f"{kind} {streams} published{' over SRT' if over == 'srt' else ''} x 2 {' '.join(options)}".strip()
    try:
        if not wait_listening(http, 15):
            raise RuntimeError(f"{kind} with RTMP did not start")
        out = subprocess.run([*pin_client, LOAD, "--source", SMALL, "--url", f"http://127.0.0.1:{http}/live/s{{}}.flv",
                              "--feed", feed, "--streams", str(streams),
                              "--viewers", str(2 * streams), "--threads", str(CLIENT_THREADS), "--lead", "6",
                              "--ramp", "4", "--warmup", "4", "--measure", "10", "--server-pid", str(proc.pid),
                              "--label", label],
                             capture_output=True, text=True, timeout=300)
    finally:
        end_process(proc, signal.SIGINT if kind == "flvpack" else signal.SIGTERM, 20)
        logfile.close()
    if not out.stdout.strip():
        raise RuntimeError(f"load client failed: {out.stderr.strip()}")
    r = json.loads(out.stdout)
    if r["broken"] or r["feed_failed"]:
        broken.append(r)
    log(f"{label}: {r['server_cpu_cores']:.2f} cores, {r['server_rss_max_mib']:.0f} MiB, "
        f"delay p99 {r['delay_ms']['p99']:.1f} ms, min rate {r['rate_min_ratio']:.2f}, behind {r['behind']}")
    return r


# 1000 streams at the default (a write per tag): CPU and memory per stream.
if wanted("many_published"):
    published = 1000 if not QUICK else 20
    r = published_run(published)
    results["many_published"] = {
        "streams": published, "viewers_each": 2, "pinned": bool(pin_server), "report": r,
        "cpu_ms_per_stream_second": r["server_cpu_cores"] * 1000 / published,
        "mib_per_stream": r["server_rss_max_mib"] / published,
    }
    save()

# 200 streams at each write budget, beside node-media-server (no budget):
# what many small streams cost, a small stream's viewers on its publisher's
# thread (serve/stream/viewer_placement.h) and its reads paced under a budget
# (serve/net/read_pacer.h).
if wanted("small_streams"):
    small = 200 if not QUICK else 10
    results["small_streams"] = {"streams": small, "viewers_each": 2, "pinned": bool(pin_server), "runs": {}}
    for name, kind, options in [("flvpack --latency 350", "flvpack", ["--latency", "350"]),
                                ("flvpack --latency 40", "flvpack", ["--latency", "40"]),
                                ("flvpack", "flvpack", []), ("nms", "nms", [])]:
        r = published_run(small, kind, options)
        results["small_streams"]["runs"][name] = {
            "server_cpu_cores": r["server_cpu_cores"], "server_rss_max_mib": r["server_rss_max_mib"],
            "delay_p99_ms": r["delay_ms"]["p99"], "delay_median_ms": r["delay_ms"]["median"],
            "kept_up": kept_up(r) and not r["feed_failed"], "report": r}
        save()

# --- memory per viewer (idle: a stream whose source has not come) and
# allocations per delivered tag ------------------------------------------
if wanted("memory"):
    mem = {}
    for n in ([10, 1000, 5000] if not QUICK else [10, 100]):
        server = Server("flvpack", 4)
        try:
            r = load(server, n, SOURCE, feed=False, lead=0.5, warmup=2, measure=2)
        finally:
            server.stop()
        mem[n] = r["server_rss_max_mib"]
    ns = sorted(mem)
    full = {r["viewers"]: r["server_rss_max_mib"] for r in results["fanout"]["flvpack-4"]}
    fn = sorted(full)
    results["memory"] = {
        "idle_rss_mib": mem,
        "idle_kib_per_viewer": (mem[ns[-1]] - mem[ns[0]]) * 1024 / (ns[-1] - ns[0]),
        "full_rate_rss_mib": full,
        "full_rate_kib_per_viewer": (full[fn[-1]] - full[fn[0]]) * 1024 / (fn[-1] - fn[0]) if len(fn) > 1 else None,
    }
    allocs = {}
    for n in [10, 1000] if not QUICK else [10, 100]:
        server = Server("flvpack", 1, preload=True)
        try:
            r = load(server, n, SOURCE, label=f"allocations x{n}")
        finally:
            server.stop()
        allocs[n] = {"tags_fed": r["tags_fed"], "allocations": r["server_allocations"],
                     "per_tag": r["server_allocations"] / max(1, r["tags_fed"]),
                     "per_delivered_tag": r["server_allocations"] / max(1, r["tags_fed"] * n)}
    results["allocations"] = allocs
    log("allocations per tag:", {n: round(a["per_tag"], 2) for n, a in allocs.items()})

# --- codecs: one stream of 1000 viewers on one thread, H.264 beside HEVC
# and AV1 of the same bit rate, published over RTMP (enhanced RTMP for
# HEVC and AV1), three rounds taking turns ---------------------------------
def codec_source(codec):
    """720p at 2.5 Mbit/s + 128 kbit/s AAC as FLV: H.264 from FFmpeg, HEVC
    and AV1 (enhanced FLV) from Matroska through this build's mux."""
    path = os.path.join(work, f"codec-{codec}.flv")
    if os.path.exists(path):
        return path
    if codec == "h264":
        make_source(path, "1280x720", "2500k", "128k", 120)
        return path
    mkv = os.path.join(work, f"codec-{codec}.mkv")
    # (Average rates: x265 under a VBV ceiling pads frames with filler
    # data, which ends frames alike; SVT-AV1 takes no ceiling equal to its
    # target, and its low-delay structure has no frames that only show an
    # earlier one, which would end alike too.)
    video = (["-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:bframes=2",
              "-b:v", "2500k"]
             if codec == "hevc" else ["-c:v", "libsvtav1", "-preset", "12", "-svtav1-params",
                                      "rc=1:pred-struct=1", "-b:v", "2500k"])
    # A little noise in every frame: x265 ends frames of the pattern's
    # still corners alike, and the load client names frames by their ends.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "120",
           "-vf", "noise=c0s=6:allf=t", *video, "-g", "50", "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-b:a", "128k", mkv)
    subprocess.run([FLVPACK, "mux", "-i", mkv, "-o", path], check=True, capture_output=True, timeout=300)
    return path


def codec_run(codec, source, viewers):
    http, rtmp = free_port(), free_port()
    logfile = open(os.path.join(work, f"codec-{codec}-{http}.log"), "w")
    proc = subprocess.Popen([*pin_server, FLVPACK, "serve", "--listen", f"127.0.0.1:{http}", "--rtmp",
                             f"127.0.0.1:{rtmp}", "--threads", "1"],
                            stdout=logfile, stderr=subprocess.STDOUT, cwd=work)
    label = f"{codec} 1 x {viewers}"
    try:
        if not wait_listening(http, 15):
            raise RuntimeError("serve with RTMP did not start")
        out = subprocess.run([*pin_client, LOAD, "--source", source, "--url", f"http://127.0.0.1:{http}/live/s.flv",
                              "--feed", f"rtmp://127.0.0.1:{rtmp}/live/s", "--viewers", str(viewers),
                              "--threads", str(CLIENT_THREADS), "--lead", "4", "--ramp", "2", "--warmup", "3",
                              "--measure", "8", "--server-pid", str(proc.pid), "--label", label],
                             capture_output=True, text=True, timeout=300)
    finally:
        end_process(proc, signal.SIGINT, 20)
        logfile.close()
    if not out.stdout.strip():
        raise RuntimeError(f"load client failed: {out.stderr.strip()}")
    return json.loads(out.stdout)


def label_of(codec):
    return {"h264": "H.264", "hevc": "HEVC", "av1": "AV1"}[codec]


if wanted("codecs"):
    viewers = 1000 if not QUICK else 50
    sources = {c: codec_source(c) for c in ["h264", "hevc", "av1"]}
    codecs = {"viewers": viewers, "threads": 1, "pinned": bool(pin_server), "rounds": []}
    for round_ in range(3):
        order = ["h264", "hevc", "av1"]
        order = order[round_:] + order[:round_]  # each first once
        row = {}
        for codec in order:
            r = codec_run(codec, sources[codec], viewers)
            if r["broken"] or r["feed_failed"]:
                broken.append(r)
            # The stream's own rate (what the feeder sent), so that the
            # cost compares per bit delivered as well as per viewer.
            row[codec] = {"server_cpu_cores": r["server_cpu_cores"], "stream_kbit_s": r["stream_kbit_s"],
                          "kept_up": kept_up(r) and not r["feed_failed"],
                          "delay_p99_ms": r["delay_ms"]["p99"], "report": r}
            log(f"codecs round {round_}: {label_of(codec)} 1 x {viewers}: {r['server_cpu_cores']:.3f} cores, "
                f"kept up {row[codec]['kept_up']}, delay p99 {r['delay_ms']['p99']:.1f} ms")
        codecs["rounds"].append(row)
    for codec in ["h264", "hevc", "av1"]:
        codecs[f"{codec}_median_cpu_cores"] = statistics.median(x[codec]["server_cpu_cores"] for x in codecs["rounds"])
    results["codecs"] = codecs
    save()

# --- SRT publishers beside RTMP ones: 200 streams of 0.5 Mbit/s with 2
# viewers each, as in small_streams, three rounds taking turns; the SRT
# feed is MPEG-TS by the server's own muxer of the same tags, sent at
# libsrt's default latency (120 ms) ---------------------------------------
if wanted("srt"):
    n = 200 if not QUICK else 10
    srt = {"streams": n, "viewers_each": 2, "latency_ms": 120, "pinned": bool(pin_server), "rounds": []}
    for round_ in range(3):
        row = {}
        for over in (["rtmp", "srt"] if round_ % 2 == 0 else ["srt", "rtmp"]):
            r = published_run(n, over=over)
            row[over] = {"server_cpu_cores": r["server_cpu_cores"], "server_rss_max_mib": r["server_rss_max_mib"],
                         "delay_median_ms": r["delay_ms"]["median"], "delay_p99_ms": r["delay_ms"]["p99"],
                         "kept_up": kept_up(r) and not r["feed_failed"], "report": r}
        srt["rounds"].append(row)
    for over in ["rtmp", "srt"]:
        for key in ["server_cpu_cores", "server_rss_max_mib", "delay_median_ms", "delay_p99_ms"]:
            srt[f"{over}_median_{key}"] = statistics.median(x[over][key] for x in srt["rounds"])
    srt["cpu_ratio"] = srt["srt_median_server_cpu_cores"] / srt["rtmp_median_server_cpu_cores"]
    srt["delay_added_median_ms"] = srt["srt_median_delay_median_ms"] - srt["rtmp_median_delay_median_ms"]
    log(f"srt: {n} publishers: SRT {srt['srt_median_server_cpu_cores']:.2f} cores, RTMP "
        f"{srt['rtmp_median_server_cpu_cores']:.2f} ({srt['cpu_ratio']:.2f} x); delay median SRT "
        f"{srt['srt_median_delay_median_ms']:.0f} ms, RTMP {srt['rtmp_median_delay_median_ms']:.0f} ms")
    results["srt_publishers"] = srt
    save()

# --- this build beside an earlier one: one stream of 1000 viewers on one
# thread, and 100 small streams of 10 viewers on 4, three rounds each,
# the builds taking turns --------------------------------------------------
if BEFORE and wanted("before"):
    side = {"before": BEFORE, "rounds": []}
    streams = 100 if not QUICK else 4
    for round_ in range(3):
        row = {}
        for name, binary in [("after", FLVPACK), ("before", BEFORE)] if round_ % 2 == 0 else \
                [("before", BEFORE), ("after", FLVPACK)]:
            server = Server("flvpack", 1, binary=binary)
            try:
                one = load(server, 1000, SOURCE, label=f"{name} 1 x 1000")
            finally:
                server.stop()
            server = Server("flvpack", 4, streams=streams, binary=binary)
            try:
                reports = small_streams(server, streams)
            finally:
                server.stop()
            row[name] = {
                "one_stream_cpu_cores": one["server_cpu_cores"], "one_stream_rss_mib": one["server_rss_max_mib"],
                "one_stream_kept_up": kept_up(one),
                "small_streams_cpu_cores": statistics.median(r["server_cpu_cores"] for r in reports),
                "small_streams_rss_mib": max(r["server_rss_max_mib"] for r in reports),
                "small_streams_broken": sum(r["broken"] for r in reports),
            }
            broken += ([one] if one["broken"] else []) + [r for r in reports if r["broken"]]
            log(f"{name:6} round {round_}: 1 x 1000 {one['server_cpu_cores']:.3f} cores; "
                f"{streams} x 10 {row[name]['small_streams_cpu_cores']:.3f} cores, "
                f"{row[name]['small_streams_rss_mib']:.0f} MiB")
        side["rounds"].append(row)
    results["side_by_side"] = side
    save()

with open(RESULTS, "w") as f:
    json.dump(results, f, indent=1)
    f.write("\n")
log("wrote", RESULTS)
subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "report_live.py"), RESULTS, PICTURE, README],
               check=True)
if broken:
    log("BROKEN STREAMS:", [(r["label"], r["errors"]) for r in broken])
    sys.exit(1)
