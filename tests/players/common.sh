# Sourced by the player test scripts (SCRIPT FLVPACK WORKDIR): the command,
# a fresh work directory to run in, FFmpeg's quiet options, and failures
# counted by `fail` and reported by `finish`.
flvpack=$(realpath "$1")
work=$2
players=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)  # this folder
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Every process a test starts in the background goes into `started`; at
# exit (trap stop_started EXIT) those still running are killed. Only this
# shell's own children: a PID that has ended may be another test's process
# by then (PIDs wrap at pid_max, 32768 on Debian, within minutes when the
# tests run side by side).
started=()
# signal_own SIGNAL PID...: the signal to each PID that is still a child of
# this shell (one that may have ended already is another's PID by now).
signal_own() {
  local sig=$1 p
  shift
  for p; do
    # (It may end between the two: never a failure, under set -e too.)
    if [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ]; then
      kill "$sig" "$p" 2>/dev/null || true
    fi
  done
  return 0
}
stop_started() { signal_own -KILL "${started[@]}"; }

ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A loopback port free for UDP and TCP at the moment of asking.
# free_port: a TCP (and UDP) port free on 127.0.0.1, below the range the
# kernel hands out to outgoing connections, so that no client's ephemeral
# port takes it while its server is down (a server killed and restarted by
# a test must get its port back). A port handed out is claimed for this
# script while it runs (a directory per port under $TMPDIR, with the
# script's PID): neither a second call here nor another test running at the
# same time gets it before its server has bound it.
free_port() {
  python3 - "$$" <<'PY'
import os, random, socket, sys, tempfile
owner = sys.argv[1]
claims = os.path.join(tempfile.gettempdir(), "flvpack-test-ports")
os.makedirs(claims, exist_ok=True)

def alive(pid):
    try:
        os.kill(int(pid), 0)
        return True
    except (OSError, ValueError):
        return False

def claim(p):
    path = os.path.join(claims, str(p))
    try:
        os.mkdir(path)
    except FileExistsError:
        try:
            holder = open(os.path.join(path, "owner")).read()
        except OSError:
            return False  # being claimed right now
        if alive(holder):
            return False
        os.replace(os.path.join(path, "owner"), os.path.join(path, "stale"))
    with open(os.path.join(path, "owner"), "w") as f:
        f.write(owner)
    return True

low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    p = random.randint(max(1024, low - 12000), low - 1)
    t, u = socket.socket(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        t.bind(("127.0.0.1", p)); u.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        t.close(); u.close()
    if claim(p):
        print(p)
        break
PY
}

# wait_listening PORT SECONDS: until something listens on the TCP port
# (read from /proc/net/tcp: connecting would use up a one-shot listener).
wait_listening() {
  python3 - "$1" "$2" <<'PY'
import sys, time
port, deadline = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    for line in open("/proc/net/tcp").readlines()[1:]:
        f = line.split()
        if int(f[1].split(":")[1], 16) == port and f[3] == "0A":
            sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
PY
}

# finish WHAT: the verdict and the exit status.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "all $1 passed"
}

# wait_for FILE TEXT SECONDS: until FILE holds TEXT, at most SECONDS.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# test_source FILE SECONDS [OPTION...]: an MP4 of test pattern (320x240,
# 25 fps, a key frame a second) and a 440 Hz tone (AAC), made by FFmpeg;
# OPTIONs for its encoders (-bf 2: B-frames).
test_source() {
  local file=$1 seconds=$2
  shift 2
  "${ff[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t "$seconds" -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 -pix_fmt yuv420p \
    -c:a aac -b:a 64k "$@" "$file"
}

# serve LOG ARGS...: a server of the command on a free port ($server,
# $port), waited for until it listens; stopped at exit (stop_started).
# serve_ingest LOG ARGS...: the same with RTMP ingest on $rtmp as well.
serve() {
  local log=$1
  shift
  port=$(free_port)
  "$flvpack" serve --listen "127.0.0.1:$port" "$@" 2> "$log" &
  server=$!
  started+=("$server")
  wait_for "$log" "serving on" 10 || { fail "$log: the server did not start: $(cat "$log")"; return 1; }
}
serve_ingest() {
  local log=$1
  shift
  rtmp=$(free_port)
  serve "$log" --rtmp "127.0.0.1:$rtmp" "$@" || return 1
  wait_for "$log" "taking RTMP publishers" 10 || { fail "$log: no RTMP ingest: $(cat "$log")"; return 1; }
}

# stop_server LOG: Ctrl-C, then exit status 0 within 10 s, and nothing
# from a sanitizer.
stop_server() {
  kill -INT "$server" 2>/dev/null
  local i
  for ((i = 0; i < 100; i++)); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$server" 2>/dev/null; then
    kill -KILL "$server"
    fail "$1: the server did not stop on Ctrl-C"
  fi
  wait "$server"
  local rc=$?
  [ $rc = 0 ] || fail "$1: exit status $rc after Ctrl-C: $(tail -20 "$1")"
  if grep -q "Sanitizer\|runtime error" "$1"; then
    fail "$1: $(grep -m1 -A12 'Sanitizer\|runtime error' "$1")"
  fi
}

# verdict NAME ARGS...: the Python judge on standard input, run with ARGS;
# the line it prints is NAME's "ok" line, or its failure when it exits 1.
verdict() {
  local name=$1 why
  shift
  if why=$(python3 - "$@"); then
    echo "ok   $name: $why"
  else
    fail "$name: $why"
  fi
}

# decoded NAME URL SECONDS MIN [SOURCE]: FFmpeg plays URL for SECONDS; at
# least MIN pictures, each one of the source's (SOURCE, by default
# src.md5: the source's pictures as FFmpeg's framemd5 gives them). NAME
# names its files too; FFmpeg's options for the input in $decode_with.
decode_with=()
decoded() {
  local name=$1 url=$2 seconds=$3 min=$4 source=${5:-src.md5} verdict
  if ! timeout -k 3 30 "${ff[@]}" "${decode_with[@]}" -i "$url" -map 0:v -t "$seconds" -autoscale 0 -f framemd5 \
    "$name.md5" 2> "$name.err"; then
    fail "$name: FFmpeg failed: $(head -3 "$name.err")"
    return
  fi
  verdict=$(python3 - "$name.md5" "$source" "$min" <<'PY'
import sys
def frames(path):
    return [l.rsplit(",", 1)[1].strip() for l in open(path) if not l.startswith("#")]
src, got = set(frames(sys.argv[2])), frames(sys.argv[1])
bad = sum(f not in src for f in got)
print(f"{len(got)} pictures, {bad} not the source's")
sys.exit(0 if len(got) >= int(sys.argv[3]) and bad == 0 else 1)
PY
)
  [ $? = 0 ] && echo "ok   $name: $verdict" || fail "$name: $verdict"
}

# vlc_copy URL OUT [OPTION...]: VLC plays URL for 4 s, stream-copied to
# MPEG-TS in OUT; as nobody (it refuses root), in a directory of its own
# under /tmp: the test's own directory may be out of nobody's reach (a
# clone in a private directory, as mktemp -d or /root make them).
vlc_copy() {
  local url=$1 out=$2 dir
  shift 2
  dir=$(mktemp -d /tmp/flvpack-vlc.XXXXXX)
  chown nobody:nogroup "$dir"
  timeout -k 3 30 setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$dir" \
    cvlc -I dummy --run-time 4 --play-and-exit "$url" "$@" \
    --sout "#std{access=file,mux=ts,dst=$dir/out.ts}" > "$out.log" 2>&1 ||
    fail "VLC: $(grep -m3 -i error "$out.log")"
  mv "$dir/out.ts" "$out" 2>/dev/null
  rm -rf "$dir"
}
