#!/usr/bin/env python3
"""report_live.py RESULTS.json PICTURE.png PAGE.md

The live benchmark's table (rewritten in PAGE.md, docs/performance.md, between the
live-bench markers) and its picture: server CPU against viewers for each
server, and the distribution of join times at 1000 viewers."""
import json
import os
import statistics
import subprocess
import sys
import tempfile

results_path, picture, readme_path = sys.argv[1:4]
with open(results_path) as f:
    R = json.load(f)
names = {"flvpack-1": "flvpack serve, 1 thread", "flvpack-4": "flvpack serve, 4 threads",
         "nms": "node-media-server 4.4.3", "limit": "minimal gather-write server, 1 thread"}
fan = R["fanout"]


def held(rows):
    """The most viewers a server kept up with: every viewer at 90% of the
    stream's rate or more, none broken or lost."""
    best = 0
    for r in rows:
        if r["broken"] == 0 and r["lost"] == 0 and r["behind"] == 0 and r["started"] == r["viewers"]:
            best = max(best, r["viewers"])
    return best


def at(rows, n):
    for r in rows:
        if r["viewers"] == n:
            return r
    return None


def joins_near(rows, n):
    """The run at n viewers, or (a server that did not get that far) the
    largest one with joins."""
    r = at(rows, n)
    if r and r["join_ms"]["n"]:
        return r
    runs = [x for x in rows if x["join_ms"]["n"] and x["viewers"] < n]
    return runs[-1] if runs else None


stream_kbit = fan["flvpack-1"][0]["stream_kbit_s"]
lines = [f"Fan-out of one {stream_kbit / 1000:.2f} Mbit/s stream (1280x720 25 fps H.264 + AAC); "
         "each row the largest count each server kept up with, and where it first did not:", "",
         "| server | viewers held | CPU there (cores) | Gbit/s | viewers per core | RSS (MiB) | first count it fell behind at |",
         "|---|---:|---:|---:|---:|---:|---|"]
for key in ["flvpack-1", "flvpack-4", "nms", "limit"]:
    rows = fan.get(key, [])
    if not rows:
        continue
    n = held(rows)
    r = at(rows, n)
    fell = next((x for x in rows if x["viewers"] > n), None)
    fell_text = (f"{fell['viewers']} ({fell['behind']} behind, min rate {fell['rate_min_ratio']:.2f}, "
                 f"server {fell['server_cpu_cores']:.2f} cores, load client {fell['client_cpu_cores']:.2f} cores)"
                 if fell else "none up to the largest count run")
    if r:
        per_core = n / max(r["server_cpu_cores"], 1e-9)
        lines.append(f"| {names[key]} | {n} | {r['server_cpu_cores']:.2f} | {r['delivered_gbit_s']:.2f} | "
                     f"{per_core:.0f} | {r['server_rss_mib']:.0f} | {fell_text} |")
lines.append("")

# Bytes per CPU-second against the limit, at counts both ran.
ratios = []
for r in fan["flvpack-1"]:
    l = at(fan.get("limit", []), r["viewers"])
    if l and r["server_cpu_cores"] > 0 and l["server_cpu_cores"] > 0 and r["viewers"] >= 500:
        mine = r["delivered_gbit_s"] / r["server_cpu_cores"]
        theirs = l["delivered_gbit_s"] / l["server_cpu_cores"]
        ratios.append(f"{r['viewers']}: {100 * mine / theirs:.0f}%")
if ratios:
    lines.append("- Delivered bytes per CPU-second, flvpack serve (1 thread) as a share of the minimal "
                 "server's: " + ", ".join(ratios) + ".")

j = []
for key in ["flvpack-1", "flvpack-4", "nms"]:
    r = joins_near(fan.get(key, []), 1000)
    if r:
        where = "" if r["viewers"] == 1000 else f" (at {r['viewers']} viewers, its largest run)"
        j.append(f"{names[key]} {r['join_ms']['median']:.1f} ms median, {r['join_ms']['max']:.1f} ms worst{where}")
if j:
    lines.append("- Join, connect to the first key-frame byte, 100 joins at random moments with 1000 viewers "
                 "watching: " + "; ".join(j) + ".")
ff = R.get("join_ffmpeg_ms", {})
fj = [f"{names[k]} {v['median']:.0f} ms median, {v['max']:.0f} ms worst ({v['n']} of {v['of']} joins "
      f"in the time allowed; {v.get('failed', 0)} without a picture in 20 s)"
      for k, v in ff.items() if isinstance(v, dict) and v.get("median") is not None]
if fj:
    lines.append("- Join to FFmpeg's first decoded picture (`ffmpeg -i URL -frames:v 1`, start-up included: "
                 f"{ff.get('ffmpeg_startup_local_file', 0):.0f} ms on a local file), 1000 viewers watching: "
                 + "; ".join(fj) + ".")
d = []
for key in ["flvpack-1", "flvpack-4", "nms"]:
    r = joins_near(fan.get(key, []), 1000)
    if r and r["delay_ms"]["n"]:
        where = "" if r["viewers"] == 1000 else f" (at {r['viewers']} viewers)"
        d.append(f"{names[key]} {r['delay_ms']['median']:.1f} ms median, {r['delay_ms']['p99']:.1f} ms p99{where}")
if d:
    lines.append("- Delay a frame took from the feeder's socket to a viewer's, at 1000 viewers: " + "; ".join(d) + ".")
for key, m in R.get("many_streams", {}).items():
    o = m["one_stream"]
    lines.append(f"- {names[key]}: {m['streams']} streams of 0.5 Mbit/s x {m['viewers_each']} viewers: "
                 f"{m['server_cpu_cores']:.2f} cores, {m['server_rss_mib']:.0f} MiB ({m['broken']} broken, "
                 f"{m['behind']} behind); one such stream x {o['viewers']} viewers: {o['server_cpu_cores']:.2f} cores, "
                 f"{o['server_rss_mib']:.0f} MiB.")


def budget_text(b):
    return (f"{b['server_cpu_cores']:.2f} cores, delay {b['delay_median_ms']:.1f} ms median / "
            f"{b['delay_p99_ms']:.1f} ms p99" + ("" if b["kept_up"] else " (fell behind)"))


lat = R.get("latency", {})
if lat:
    lines.append("- The write budget (`--latency MS`), " + f"{next(iter(lat.values()))['viewers']} viewers of this "
                 "stream, 4 threads on 4 cores, median of 3 runs: " +
                 "; ".join(f"{ms} ms: {budget_text(b)}" for ms, b in lat.items()) + ".")
one = R.get("latency_one_thread", {})
if one:
    lines.append(f"- One thread on one core, {next(iter(one.values()))['viewers']} viewers, median of 3 runs: " +
                 "; ".join(f"`--latency {ms}`: {budget_text(b)}" for ms, b in one.items()) + ".")
lim = R.get("latency_limit", {})
if lim:
    # (It plays the source file itself: there is no feeder to time from.)
    lines.append("- The minimal server (one thread on one core, a write as each tag comes; its delay is not "
                 "measured, since it plays the file itself), median of 3 runs: " +
                 "; ".join(f"{n} viewers: {b['server_cpu_cores']:.2f} cores"
                           + ("" if b["kept_up"] else " (fell behind)") for n, b in lim.items()) + ".")
tls = R.get("tls", {})
if tls.get("http") and tls.get("https"):
    h, t = tls["http"], tls["https"]
    common = sorted(set(h["cpu_ms_per_viewer_second"]) & set(t["cpu_ms_per_viewer_second"]), key=int)
    # (At a full core the server batches by itself: a share of the core,
    # not a cost per viewer.)
    def cost(way, n):
        ms = way["cpu_ms_per_viewer_second"][n]
        return f"{ms:.3f}" + (" (the core full)" if ms * int(n) / 1000 >= 0.95 else "")

    costs = "; ".join(f"{n} viewers: {cost(h, n)} / {cost(t, n)} ms of CPU a second per viewer, "
                      f"{h['rss_mib'][n]:.0f} / {t['rss_mib'][n]:.0f} MiB" for n in common)
    lines.append(f"- TLS, one thread on one core: held {h['held']} viewers over HTTP and {t['held']} over "
                 f"HTTPS; HTTP / HTTPS at the counts both held: {costs}.")
rp = R.get("rtmp_play", {})
if rp.get("http") and rp.get("rtmp"):
    def kept(r):
        return r["broken"] == 0 and r["lost"] == 0 and r["behind"] == 0 and r["started"] == r["viewers"]

    parts = []
    for h, p in zip(rp["http"], rp["rtmp"]):
        ratio = p["server_cpu_cores"] / h["server_cpu_cores"] if h["server_cpu_cores"] > 0 else float("nan")
        parts.append(f"{h['viewers']}" + (f" at --latency {h['latency']}" if h.get("latency") else "") +
                     f": {h['server_cpu_cores']:.3f} / {p['server_cpu_cores']:.3f} cores "
                     f"({ratio:.2f}x), join median {h['join_ms']['median']:.1f} / {p['join_ms']['median']:.1f} ms"
                     + ("" if kept(h) and kept(p) else " (fell behind)"))
    lines.append("- RTMP players beside HTTP viewers of the same stream, one thread on one core "
                 "(HTTP / RTMP; the join: connect to the first key frame, 100 joining during each run): " +
                 "; ".join(parts) + ".")
cd = R.get("codecs", {})
if cd.get("rounds"):
    def median(codec, key):
        return statistics.median(x[codec][key] for x in cd["rounds"])

    h264 = median("h264", "server_cpu_cores")
    parts = []
    for codec, name in [("h264", "H.264"), ("hevc", "HEVC"), ("av1", "AV1")]:
        cores = median(codec, "server_cpu_cores")
        kept = all(x[codec]["kept_up"] for x in cd["rounds"])
        parts.append(f"{name} {cores:.3f} cores ({cores / h264:.2f}x H.264; the stream "
                     f"{median(codec, 'stream_kbit_s'):.0f} kbit/s)" + ("" if kept else " (fell behind)"))
    spread = [x["h264"]["server_cpu_cores"] for x in cd["rounds"]]
    lines.append(f"- One published stream of each codec at 2.5 Mbit/s (enhanced RTMP for HEVC and AV1), "
                 f"{cd['viewers']} viewers over HTTP-FLV, one thread on one core, {len(cd['rounds'])} rounds "
                 f"taking turns (medians): " + "; ".join(parts) +
                 f". H.264's own rounds spread {min(spread):.3f}-{max(spread):.3f} cores.")
mp = R.get("many_published", {})
if mp:
    r = mp["report"]
    lines.append(f"- flvpack serve with RTMP ingest: {mp['streams']} published streams of 0.5 Mbit/s (RTMP "
                 f"publishers) x {mp['viewers_each']} viewers each, 4 threads: {r['server_cpu_cores']:.2f} cores "
                 f"({mp['cpu_ms_per_stream_second']:.1f} ms of CPU a second per stream), "
                 f"{r['server_rss_max_mib']:.0f} MiB ({mp['mib_per_stream']:.2f} MiB per stream); "
                 f"{r['started']} of {r['viewers']} viewers started, slowest at {r['rate_min_ratio']:.2f}x the "
                 f"stream's rate, {r['broken']} broken.")
ss = R.get("small_streams", {})
if ss.get("runs"):
    parts = [f"{name}: {r['server_cpu_cores']:.2f} cores, {r['server_rss_max_mib']:.0f} MiB, delay p99 "
             f"{r['delay_p99_ms']:.1f} ms" + ("" if r["kept_up"] else " (fell behind)")
             for name, r in ss["runs"].items()]
    lines.append(f"- {ss['streams']} published streams of 0.5 Mbit/s x {ss['viewers_each']} viewers each, "
                 "the server on 4 cores (flvpack with 4 threads): " + "; ".join(parts) + ".")
mem = R.get("memory", {})
if mem:
    lines.append(f"- flvpack serve's memory per viewer: {mem['idle_kib_per_viewer']:.0f} KiB idle, "
                 f"{mem['full_rate_kib_per_viewer'] or 0:.0f} KiB at full rate.")
al = R.get("allocations", {})
if al:
    lines.append("- flvpack serve's heap allocations per tag of the source, all viewers together: " +
                 ", ".join(f"{n} viewers: {a['per_tag']:.1f}" for n, a in sorted(al.items(), key=lambda x: int(x[0]))) +
                 " (the source's own: demuxing and the shared tag; none per viewer).")
m = R["machine"]
lines += ["", f"Measured on {m['cpu']}, {m['cores']} CPUs, Linux {m['kernel']}, loopback, the load client "
          f"({m['load_client_threads']} threads) on the same machine."]
table = "\n".join(lines)
print(table)

with tempfile.TemporaryDirectory() as tmp:
    plots = []
    for key in ["flvpack-1", "flvpack-4", "nms", "limit"]:
        rows = fan.get(key, [])
        if not rows:
            continue
        path = os.path.join(tmp, key + ".dat")
        with open(path, "w") as f:
            for r in rows:
                f.write(f"{r['viewers']} {r['server_cpu_cores']:.4f} {1 if r['behind'] == 0 else 0}\n")
        plots.append(f"'{path}' using 1:2 with linespoints lw 2 title '{names[key]}'")
    cdfs = []
    for key in ["flvpack-1", "flvpack-4", "nms"]:
        r = joins_near(fan.get(key, []), 1000)
        if not r or not r["join_ms"]["all"]:
            continue
        path = os.path.join(tmp, key + "-join.dat")
        v = sorted(r["join_ms"]["all"])
        with open(path, "w") as f:
            for i, t in enumerate(v):
                f.write(f"{max(t, 0.01)} {(i + 1) / len(v)}\n")
        label = names[key] + ("" if r["viewers"] == 1000 else f" (at {r['viewers']} viewers)")
        cdfs.append(f"'{path}' using 1:2 with steps lw 2 title '{label}'")
    script = f"""
set terminal pngcairo size 1200,520 font 'sans,11' noenhanced
set output '{picture}'
set multiplot layout 1,2
set title 'Server CPU against viewers ({stream_kbit / 1000:.1f} Mbit/s each; last point: fell behind, if it did)'
set logscale x
set xlabel 'viewers'
set ylabel 'server CPU (cores)'
set key top left
set grid
plot {', '.join(plots)}
set title 'Join: connect to the first key-frame byte, 1000 viewers watching'
set logscale x
set xlabel 'milliseconds'
set ylabel 'share of joins'
set yrange [0:1]
set key bottom right
plot {', '.join(cdfs) if cdfs else '0 notitle'}
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)

# The frontier: server CPU against p99 delay, one point per write budget.
frontier = os.path.splitext(picture)[0] + "-frontier.png"
if lat or one or lim:
    with tempfile.TemporaryDirectory() as tmp:
        series = []

        def points(name, rows, title):
            path = os.path.join(tmp, name + ".dat")
            with open(path, "w") as f:
                for label, b in rows:
                    f.write(f"{b['delay_p99_ms']:.2f} {b['server_cpu_cores']:.4f} {label}\n")
            series.append(f"'{path}' using 1:2 with linespoints lw 2 pt 7 title '{title}', "
                          f"'{path}' using 1:2:3 with labels offset 1.2,0.6 notitle")

        if lat:
            points("four", [(f"{ms}", b) for ms, b in lat.items()],
                   f"flvpack serve, 4 threads, {next(iter(lat.values()))['viewers']} viewers (label: --latency)")
        if one:
            points("one", [(f"{ms}", b) for ms, b in one.items()],
                   f"flvpack serve, 1 thread, {next(iter(one.values()))['viewers']} viewers (label: --latency)")
        for n, b in lim.items():
            series.append(f"{b['server_cpu_cores']:.4f} with lines dt 2 lw 2 "
                          f"title 'minimal gather-write server, 1 thread, {n} viewers (delay not measured)'")
        script = f"""
set terminal pngcairo size 900,560 font 'sans,11' noenhanced
set output '{frontier}'
set title 'Server CPU against delay, the write budget ({stream_kbit / 1000:.1f} Mbit/s, median of 3 runs)'
set logscale x
set xlabel 'p99 delay, feeder socket to viewer socket (ms)'
set ylabel 'server CPU (cores)'
set yrange [0:*]
set key top right
set grid
plot {', '.join(series)}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)

with open(readme_path) as f:
    readme = f.read()
begin, end = "<!-- live-bench:begin -->", "<!-- live-bench:end -->"
if begin in readme and end in readme:
    head, rest = readme.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(readme_path, "w") as f:
        f.write(head + begin + "\n" + table + "\n" + end + tail)
