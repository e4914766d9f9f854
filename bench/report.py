#!/usr/bin/env python3
"""report.py RESULTS.json PLOT.png PAGE.md

Reads Google Benchmark's JSON, prints the ratios measured side by side in
that run (medians of the repetitions), draws time per frame against frame
size (log-log) with gnuplot, and rewrites the table between the bench
markers of PAGE.md (docs/performance.md).
"""
import json
import os
import platform
import subprocess
import sys
import tempfile

results_path, plot_path, readme_path = sys.argv[1:4]
with open(results_path) as f:
    data = json.load(f)

runs = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    name = b.get("run_name", b["name"])
    runs[name] = b


def ns(name):
    b = runs.get(name)
    if b is None:
        return None
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def size_label(n):
    return f"{n // 1048576} MiB" if n >= 1048576 else f"{n // 1024} KiB" if n >= 1024 else f"{n} B"


video_sizes = [64, 256, 4096, 65536, 1048576]
audio_sizes = [64, 512]
lines = []
lines.append("| frame | flvpack | memcpy | flvpack / memcpy | FFmpeg flv muxer | FFmpeg / flvpack |")
lines.append("|---|---|---|---|---|---|")
plot_rows = []
for n in video_sizes:
    p, m, f = ns(f"PackFrame/video/{n}"), ns(f"memcpy/video/{n}"), ns(f"ffmpeg/video/{n}")
    ff = f"{f:.0f} ns" if f else "n/a"
    ffr = f"{f / p:.1f}x" if f else "n/a"
    lines.append(f"| video {size_label(n)} | {p:.1f} ns | {m:.1f} ns | {p / m:.2f} | {ff} | {ffr} |")
    plot_rows.append((n, p, m, f if f else float("nan")))
for n in audio_sizes:
    p, m = ns(f"PackFrame/audio/{n}"), ns(f"memcpy/audio/{n}")
    lines.append(f"| audio {size_label(n)} | {p:.1f} ns | {m:.1f} ns | {p / m:.2f} | | |")

extra = []
bh = ns("BuildHeader")
if bh:
    extra.append(f"- `BuildHeader` with a 26-byte SPS, a 6-byte PPS and an AAC header: {bh:.0f} ns.")
threads = sorted(
    (int(k.split("threads:")[1]), v["frames_per_thread"])
    for k, v in runs.items()
    if k.startswith("PackFrame/threads/4096") and "frames_per_thread" in v)
if threads:
    per = ", ".join(f"{t}: {r / 1e6:.2f} M" for t, r in threads)
    extra.append(f"- 4 KiB frames per second per thread, one manager per thread (threads: rate): {per}.")
alloc = runs.get("PackFrame/allocations", {}).get("allocations_per_call")
if alloc is not None:
    extra.append(f"- Allocations per `PackFrame` call: {alloc:g}.")

cpu = "unknown CPU"
try:
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
except OSError:
    pass
ctx = data.get("context", {})
machine = (f"Measured on {cpu}, {ctx.get('num_cpus', os.cpu_count())} CPUs, "
           f"{platform.system()} {platform.release()}, {ctx.get('date', '')}; medians of "
           f"{runs.get('PackFrame/video/64', {}).get('repetitions', 1)} repetitions.")

table = "\n".join(lines + [""] + extra + ["", machine])
print(table)

with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as dat:
    for n, p, m, f in plot_rows:
        dat.write(f"{n} {p} {m} {f}\n")
script = f"""
set terminal pngcairo size 900,560 font 'sans,11' noenhanced
set output '{plot_path}'
set logscale xy
set xlabel 'frame size (bytes)'
set ylabel 'time per frame (ns)'
set title 'Packing one H.264 frame into an FLV tag'
set key top left
set grid
set xtics ('64' 64, '256' 256, '4 KiB' 4096, '64 KiB' 65536, '1 MiB' 1048576)
plot '{dat.name}' using 1:2 with linespoints lw 2 title 'flvpack PackFrame', \\
     '' using 1:3 with linespoints lw 2 title 'memcpy of the same bytes', \\
     '' using 1:4 with linespoints lw 2 title 'FFmpeg flv muxer (av_write_frame)'
"""
subprocess.run(["gnuplot"], input=script, text=True, check=True)
os.unlink(dat.name)

with open(readme_path) as f:
    readme = f.read()
begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
if begin in readme and end in readme:
    head, rest = readme.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(readme_path, "w") as f:
        f.write(head + begin + "\n" + table + "\n" + end + tail)
