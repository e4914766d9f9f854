#!/usr/bin/env bash
# service_e2e.sh FLVPACK WORKDIR
#
# serve run as a service is: from a config file (the command line winning
# over it; a wrong line named by file and number), with its secrets in
# files that SIGHUP reads again (a key revoked without a restart, nothing
# secret on its command line), a source file that does not exist refused
# at start, as many network threads as the CPUs it may use, and a log
# whose start lines read whole. Every server is stopped with Ctrl-C and
# must exit 0.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

trap stop_started EXIT

test_source src.mp4 6

# expect_refusal NAME EXIT TEXT ARGS...: serve exits EXIT at once with one
# line that says TEXT.
expect_refusal() {
  local name=$1 want=$2 text=$3 rc=0
  shift 3
  timeout -k 3 10 "$flvpack" serve "$@" > /dev/null 2> "$name.err" || rc=$?
  if [ "$rc" = "$want" ] && [ "$(wc -l < "$name.err")" = 1 ] && grep -qF -- "$text" "$name.err"; then
    echo "ok   $name: $(cat "$name.err")"
  else
    fail "$name: exit $rc (not $want): $(cat "$name.err")"
  fi
}
status() { curl -s -m 3 -o "$2" -w '%{http_code}' "http://127.0.0.1:$port$1"; }

# --- The config file: options by their long names, a stream, comments; the
# command line's --listen wins over the file's.
wrong_port=$(free_port)
key_file=$PWD/publish.key
echo "first-key-1234" > "$key_file"
cat > serve.conf <<EOF
# flvpack serve, as a service runs it
listen 127.0.0.1:$wrong_port   # the command line's wins
loop
max-delay   3000	# ms
stream clip=$PWD/src.mp4

rtmp 127.0.0.1:$(free_port)
#   publish-key-file /etc/flvpack/publish.key     # one key for every stream
publish-key-file $key_file     # one key for every stream
EOF
serve conf.log --config serve.conf
if [ "$(status /clip.flv conf.raw)" != 000 ] && [ "$(head -c 3 conf.raw)" = FLV ]; then
  echo "ok   config: its stream served, on the command line's port"
else
  fail "config: /clip.flv on port $port did not play: $(tail -3 conf.log)"
fi
grep -q "127.0.0.1:$wrong_port" conf.log && fail "config: the file's listen won over the command line's"
rtmp=$(sed -n 's|.*taking RTMP publishers at rtmp://127.0.0.1:\([0-9]*\)/.*|\1|p' conf.log)
[ -n "$rtmp" ] || fail "config: no RTMP ingest from the file: $(cat conf.log)"
tr '\0' ' ' < "/proc/$server/cmdline" | grep -q "first-key" && fail "config: the key is on the command line"

# The key from its file; a new key in the file and SIGHUP: the old one is
# refused, the new one taken, with no restart.
publish() {  # NAME?QUERY LOG: a publisher of 2 s; its exit status
  timeout -k 3 20 "${ff[@]}" -re -i src.mp4 -c copy -t 2 -f flv "rtmp://127.0.0.1:$rtmp/live/$1" 2> "$2"
}
publish "cam?key=first-key-1234" first.log || fail "keys: the file's key was refused: $(tail -3 conf.log)"
echo "second-key-5678" > "$key_file"
signal_own -HUP "$server"
wait_for conf.log "SIGHUP: read the stream keys and the play secret again" 5 ||
  fail "keys: SIGHUP did not read the key file again: $(tail -3 conf.log)"
publish "cam?key=first-key-1234" revoked.log && fail "keys: the revoked key was taken after SIGHUP"
if publish "cam?key=second-key-5678" second.log; then
  echo "ok   keys: from a file, revoked and replaced by SIGHUP without a restart"
else
  fail "keys: the new key was refused after SIGHUP: $(tail -3 conf.log)"
fi
# A key file that no longer loads leaves the keys as they were.
echo "short" > "$key_file"
signal_own -HUP "$server"
wait_for conf.log "the keys and the play secret stay as they were" 5 ||
  fail "keys: a bad key file on SIGHUP was not said: $(tail -3 conf.log)"
publish "cam?key=second-key-5678" kept.log || fail "keys: a bad key file on SIGHUP dropped the key"
grep -q "first-key\|second-key" conf.log && fail "keys: a key is in the log"
stop_server conf.log

# --- The play secret from its file, read again on SIGHUP.
secret_file=$PWD/play.secret
printf 'old-secret-of-24-chars!!\n' > "$secret_file"
serve play.log --loop --play-secret-file "$secret_file" clip=src.mp4
sign() {  # PATH SECRET: a signed path and query, good for a minute
  python3 -c 'import hmac, hashlib, sys, time; p = "%s?expires=%d" % (sys.argv[1], time.time() + 60); print(p + "&token=" + hmac.new(sys.argv[2].encode(), p.encode(), hashlib.sha256).hexdigest())' "$@"
}
old=$(sign /clip.flv 'old-secret-of-24-chars!!')
[ "$(status "$old" /dev/null)" = 200 ] || fail "play secret: the file's secret does not sign"
printf 'new-secret-of-24-chars!!\n' > "$secret_file"
signal_own -HUP "$server"
wait_for play.log "SIGHUP: read the stream keys" 5 || fail "play secret: not read again: $(tail -3 play.log)"
old_code=$(status "$old" /dev/null)
new_code=$(status "$(sign /clip.flv 'new-secret-of-24-chars!!')" /dev/null)
if [ "$old_code" = 403 ] && [ "$new_code" = 200 ]; then
  echo "ok   play secret: from a file, replaced by SIGHUP (old tokens 403, new 200)"
  counted=$(curl -s "http://127.0.0.1:$port/metrics" | sed -n 's/^flvpack_refused_total{reason="play_token"} //p')
  [ "$counted" = 1 ] || fail "play secret: the refused play counted $counted times as play_token"
else
  fail "play secret: after SIGHUP the old token got $old_code, the new $new_code"
fi
# What stands at a secret file's name may not be a file: a link to
# /dev/zero (read with no bound, that once filled 8 GB in seconds), a FIFO
# nobody writes into (that once held the network thread). Neither is read;
# the old secret stays, viewers and new connections go on, Ctrl-C works.
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
before_rss=$(rss)
curl -s -m 20 -o hup-viewer.flv "http://127.0.0.1:$port$(sign /clip.flv 'new-secret-of-24-chars!!')" &
viewer=$!
started+=("$viewer")
sleep 1
ln -sf /dev/zero "$secret_file"
signal_own -HUP "$server"
wait_for play.log "play.secret: not a regular file (a device); the keys" 5 ||
  fail "a secret file linked to /dev/zero: $(tail -2 play.log)"
zero_rss=$(rss)
rm -f "$secret_file" && mkfifo "$secret_file"
signal_own -HUP "$server"
wait_for play.log "play.secret: not a regular file (a FIFO); the keys" 5 ||
  fail "a secret file that is a FIFO: $(tail -2 play.log)"
code=$(status "$(sign /clip.flv 'new-secret-of-24-chars!!')" /dev/null)
size1=$(stat -c %s hup-viewer.flv)
sleep 1
size2=$(stat -c %s hup-viewer.flv)
if [ "$code" = 200 ] && [ "$size2" -gt "$size1" ] && [ "$zero_rss" -lt $((before_rss + 8192)) ]; then
  echo "ok   a secret file that is /dev/zero, then a FIFO: refused at SIGHUP, the old secret signs" \
    "(200), the viewer receives on, RSS $before_rss -> $zero_rss KiB"
else
  fail "a secret file that is not a file: play $code, viewer $size1 -> $size2 bytes, RSS $before_rss -> $zero_rss KiB"
fi
stop_server play.log
signal_own -KILL "$viewer"

# --- Wrong configurations: named by file and line, exit 1, as is what the
# command line names that cannot be used (a key file, a source, a
# certificate); the command line's own mistakes exit 2.
printf 'listen 127.0.0.1:8080\n# fine so far\nbogus 1\n' > bogus.conf
expect_refusal unknown-name 1 "bogus.conf:3: 'bogus' is not an option" --config bogus.conf
printf 'max-delay 5\n' > value.conf
expect_refusal bad-value 1 "value.conf:1: max-delay needs milliseconds from 100 to 600000" \
  --config value.conf
printf 'loop yes\n' > flag.conf
expect_refusal flag-value 1 "flag.conf:1: loop takes no value" --config flag.conf
expect_refusal no-config 1 "no-such.conf: No such file or directory" --config no-such.conf
printf 'listen=127.0.0.1:8080\n' > equals.conf
expect_refusal key-equals-value 1 \
  "equals.conf:1: 'listen=127.0.0.1:8080' is not an option; a line is a name, a space and its value" \
  --config equals.conf
mkdir -p conf.d
expect_refusal config-directory 1 "conf.d: not a regular file (a directory)" --config conf.d
expect_refusal config-device 1 "/dev/zero: not a regular file (a device)" --config /dev/zero
mkfifo config.fifo
expect_refusal config-fifo 1 "config.fifo: not a regular file (a FIFO)" --config config.fifo
echo "short" > short.key
expect_refusal short-key 1 "short.key: needs a key of 8 characters or more" \
  --rtmp "127.0.0.1:$(free_port)" --publish-key-file short.key
expect_refusal missing-source 1 "gone: cannot read /no/such.mp4: No such file or directory" \
  gone=/no/such.mp4
# A certificate that does not load is said before "nothing to serve".
expect_refusal tls-first 1 "the TLS certificate no-such.pem does not load: No such file or directory" \
  --tls-cert no-such.pem --tls-key no-such.key
expect_refusal nothing 2 "nothing to serve" --listen 127.0.0.1:1

# --- The network threads: one per CPU the process may use.
if [ "$(nproc --all)" -ge 2 ]; then
  port=$(free_port)
  taskset -c 0,1 "$flvpack" serve --listen "127.0.0.1:$port" --rtmp "127.0.0.1:$(free_port)" \
    2> threads.log &
  server=$!
  started+=("$server")
  wait_for threads.log "taking RTMP publishers" 10 || fail "threads: did not start: $(cat threads.log)"
  if grep -q "(2 threads)$" threads.log; then
    echo "ok   threads: 2 under taskset -c 0,1 (of $(nproc --all) CPUs): $(grep -m1 'serving on' threads.log)"
  else
    fail "threads: under taskset -c 0,1: $(grep -m1 'serving on' threads.log)"
  fi
  stop_server threads.log
fi

finish "service tests"
