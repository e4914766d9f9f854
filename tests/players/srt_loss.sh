#!/usr/bin/env bash
# srt_loss.sh FLVPACK WORKDIR
#
# An SRT caller over a lossy, distant link: two network namespaces of the
# test's own, joined by a wire of VDE's (a vde_switch with a tap in each,
# wirefilter between them adding 40 ms each way: this kernel has no
# netem), and nftables in the caller's namespace dropping every 50th SRT
# packet each way (2 %, counted, the same share every run). FFmpeg
# publishes 20 s of H.264 + AAC at 1 Mbit/s to `serve --srt-latency 200`
# across it; a viewer on the server's side decodes the stream over
# HTTP-FLV: every picture is one of the source's, 40 ms after the one
# before, none missing (but for the caller's last few, left out at its
# end). The loss, libsrt's retransmissions and the round
# trip measured are reported.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

ns_a=flvpack-srt-a-$$
ns_b=flvpack-srt-b-$$
# The switches' sockets: a short path (a UNIX socket's is at most 107).
wire=$(mktemp -d /tmp/flvpack-wire.XXXXXX)
cleanup() {
  stop_started
  ip netns del "$ns_a" 2>/dev/null
  ip netns del "$ns_b" 2>/dev/null
  rm -rf "$wire"
}
trap cleanup EXIT

# vde_switch and wirefilter read commands on standard input and end at
# its end: a FIFO this shell holds open keeps them running, as children
# of this shell, stopped by their PIDs.
mkfifo "$wire/hold"
exec 7<> "$wire/hold"
ip netns add "$ns_a" && ip netns add "$ns_b" || { fail "cannot make network namespaces"; finish "SRT loss tests"; }
ip netns exec "$ns_a" vde_switch -tap tapa -s "$wire/a" < "$wire/hold" > switch-a.log 2>&1 &
started+=($!)
ip netns exec "$ns_b" vde_switch -tap tapb -s "$wire/b" < "$wire/hold" > switch-b.log 2>&1 &
started+=($!)
for s in a b; do
  for ((i = 0; i < 50; i++)); do [ -S "$wire/$s/ctl" ] && break; sleep 0.1; done
done
wirefilter -v "$wire/a:$wire/b" -d 40 < "$wire/hold" > wirefilter.log 2>&1 &
started+=($!)
ip netns exec "$ns_a" sh -c 'ip link set lo up && ip addr add 10.77.0.1/24 dev tapa && ip link set tapa up'
ip netns exec "$ns_b" sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev tapb && ip link set tapb up'

srt=$(free_port)
ip netns exec "$ns_a" nft -f - <<EOF
table inet lossy {
  chain out {
    type filter hook output priority 0;
    udp dport $srt numgen inc mod 50 == 0 counter drop
  }
  chain in {
    type filter hook input priority 0;
    udp sport $srt numgen inc mod 50 == 0 counter drop
  }
}
EOF
[ $? = 0 ] || fail "nftables: no loss rules"

test_source src.ts 20 -bf 2 -b:v 1000k -maxrate 1000k -bufsize 1000k -f mpegts
"${ff[@]}" -i src.ts -map 0:v -autoscale 0 -f framemd5 src.md5

# The caller is not on the server's loopback: it publishes with a key.
printf 'far-away-key-1\n' > publish.key
port=$(free_port)
ip netns exec "$ns_b" "$flvpack" serve --listen "127.0.0.1:$port" --srt "10.77.0.2:$srt" \
  --srt-latency 200 --publish-grace 2 --publish-key-file publish.key 2> far.log &
server=$!
started+=($server)
wait_for far.log "taking SRT callers" 10 || { fail "no SRT listener: $(cat far.log)"; finish "SRT loss tests"; }

ip netns exec "$ns_a" "${ff[@]}" -re -i src.ts -c copy -f mpegts \
  "srt://10.77.0.2:$srt?streamid=#!::r=live/far,m=publish,s=far-away-key-1&latency=200000&pkt_size=1316" \
  2> publish.log &
publisher=$!
started+=($publisher)
wait_for far.log "live/far: published over SRT" 15 || fail "live/far not published: $(tail -3 far.log)"
# The viewer, from the stream's first key frame to its end.
timeout -k 3 60 ip netns exec "$ns_b" "${ff[@]}" -i "http://127.0.0.1:$port/live/far.flv" -map 0:v \
  -fps_mode passthrough -autoscale 0 -f framemd5 far.md5 2> far-view.err &
viewer=$!
started+=($viewer)
sleep 8
ip netns exec "$ns_b" curl -s "http://127.0.0.1:$port/streams" > streams.json
wait "$publisher"
wait "$viewer" || fail "the viewer: $(head -3 far-view.err)"
wait_for far.log "(live/far): closed" 10 || fail "the caller's end not said"
ip netns exec "$ns_a" nft list table inet lossy > nft.txt

verdict "2 % loss, 40 ms each way, --srt-latency 200: no frame missing" \
  far.md5 src.md5 nft.txt far.log streams.json <<'PY'
import json, re, sys
from fractions import Fraction
def frames(path):
    out, tb = [], Fraction(1, 1000)
    for line in open(path):
        if line.startswith("#tb 0:"):
            tb = Fraction(line.split(":")[1].strip())
        if line.startswith("#"):
            continue
        f = [x.strip() for x in line.split(",")]
        out.append((int(f[2]) * tb, f[5]))
    return out
got, src = frames(sys.argv[1]), {h for _, h in frames(sys.argv[2])}
foreign = sum(h not in src for _, h in got)
# (The caller's last video frames, which the server's demuxer flushes at
# its end and cannot know whole, are left out: a gap among the last few
# pictures is that end, not loss.)
body = got[:-6]
gaps = [b[0] - a[0] for a, b in zip(body, body[1:]) if b[0] - a[0] != Fraction(1, 25)]
dropped = [int(n) for n in re.findall(r"counter packets (\d+)", open(sys.argv[3]).read())]
closed = [l for l in open(sys.argv[4]) if "(live/far): closed" in l][-1]
link = re.search(r"RTT ([\d.]+) ms, (\d+) packets: (\d+) lost, (\d+) retransmitted, (\d+) dropped", closed)
rtt = json.load(open(sys.argv[5]))["streams"][0].get("publisher", {}).get("rttMs", -1)
rtt_end, received, lost, retrans, late = link.groups() if link else ("?", 0, 0, 0, -1)
report = (f"{len(got)} pictures decoded, {foreign} not the source's, {len(gaps)} gaps; "
          f"nftables dropped {dropped[0] if dropped else '?'} packets to the server and "
          f"{dropped[1] if len(dropped) > 1 else '?'} from it; libsrt: RTT {rtt} ms, "
          f"{received} packets received, {lost} lost, {retrans} retransmitted, {late} too late")
# 20 s at 25 fps, less the first GOP before the viewer joined.
if len(got) < 450 or foreign or gaps or not dropped or min(dropped) == 0 or int(late) != 0:
    print(report); sys.exit(1)
print(report)
PY
stop_server far.log
finish "SRT loss tests"
