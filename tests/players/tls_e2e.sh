#!/usr/bin/env bash
# tls_e2e.sh FLVPACK WORKDIR
#
# `flvpack serve` over HTTPS and WebSocket, with a certificate chain from a test CA made
# here with `openssl` (a root, an intermediate, a leaf for localhost and
# 127.0.0.1): curl and FFmpeg verify it and play the stream; a wrong host
# name is refused by the client; WebSocket viewers (ws:// and wss://,
# websocket_viewer.py) get the stream and their pings, closes and bad
# frames handled; Chromium trusting the CA plays the page over HTTPS with
# mpegts.js (https:// and wss://) and flv.js plays wss:// from a page of
# another origin; certificates that do not load stop the
# server with one line, or (on SIGHUP) leave the old one in place; and
# hostile TLS clients (hostile_clients.py tls) are closed while honest
# viewers over HTTP and HTTPS check every tag. Under the sanitizers too
# (FLVPACK_SANITIZED=1).
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

started=()  # every process started here, stopped by PID at the end
trap 'for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null; done' EXIT

"$flvpack" mux --video "$players/../../samples/sample.h264" \
  --audio "$players/../../samples/sample.aac" -o src.flv 2>/dev/null ||
  { fail "cannot mux the samples"; finish "TLS tests"; }

# The test CA: root -> intermediate -> leaf. cert.pem is the leaf and the
# intermediate, as a site would give it; clients trust the root only, so
# the chain must be sent as given.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
leaf() {  # leaf NAME: NAME-key.pem and NAME.pem (leaf + intermediate)
  openssl req "${ec[@]}" -keyout "$1-key.pem" -out "$1.csr" -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA inter.pem -CAkey inter-key.pem -CAcreateserial -days 2 \
    -extfile <(printf "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n") \
    -out "$1-leaf.pem" 2>/dev/null
  cat "$1-leaf.pem" inter.pem > "$1.pem"
}
openssl req -x509 "${ec[@]}" -keyout root-key.pem -out root.pem -days 2 \
  -subj "/CN=flvpack test root" 2>/dev/null
openssl req "${ec[@]}" -keyout inter-key.pem -out inter.csr -subj "/CN=flvpack test intermediate" \
  2>/dev/null
openssl x509 -req -in inter.csr -CA root.pem -CAkey root-key.pem -CAcreateserial -days 2 \
  -extfile <(printf "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n") \
  -out inter.pem 2>/dev/null
leaf one
leaf two
[ -s one.pem ] && [ -s two.pem ] || { fail "openssl did not make the test CA"; finish "TLS tests"; }

# Certificates that do not load: exit 1 with one line that names the file.
refused() {  # refused NAME WANT ARGS...
  local name=$1 want=$2
  shift 2
  local port
  port=$(free_port)
  timeout 10 "$flvpack" serve --listen "127.0.0.1:$port" --https "127.0.0.1:$(free_port)" "$@" \
    s=src.flv 2> "$name.log"
  local rc=$?
  if [ $rc = 1 ] && grep -q "$want" "$name.log"; then
    echo "ok   $name: $(grep -m1 "$want" "$name.log" | sed 's/^[0-9:]* //')"
  else
    fail "$name: exit $rc, $(cat "$name.log")"
  fi
}
echo "not a certificate" > junk.pem
refused "a missing certificate" "does not load" --tls-cert missing.pem --tls-key one-key.pem
refused "a file that is no certificate" "junk.pem does not load" --tls-cert junk.pem \
  --tls-key one-key.pem
refused "a key of another certificate" "is not the key of the certificate" --tls-cert one.pem \
  --tls-key two-key.pem

port=$(free_port)
https=$(free_port)
cp one.pem served.pem
cp one-key.pem served-key.pem
"$flvpack" serve --listen "127.0.0.1:$port" --https "127.0.0.1:$https" --tls-cert served.pem \
  --tls-key served-key.pem --loop s=src.flv 2> serve.log &
server=$!
started+=("$server")
wait_for serve.log "serving HTTPS on https://127.0.0.1:$https/" 10 ||
  { fail "the server did not start: $(cat serve.log)"; finish "TLS tests"; }

tls=(curl -sS --max-time 10 --cacert root.pem)
code=$("${tls[@]}" -o page.html -w "%{http_code}" "https://localhost:$https/")
[ "$code" = 200 ] && grep -q "<html" page.html && echo "ok   the page over HTTPS" ||
  fail "the page over HTTPS: $code"
"${tls[@]}" "https://127.0.0.1:$https/streams" | grep -q '"name":"s"' &&
  echo "ok   /streams over HTTPS" || fail "/streams over HTTPS"
code=$("${tls[@]}" -o /dev/null -w "%{http_code}" "https://localhost:$https/metrics")
[ "$code" = 200 ] && echo "ok   /metrics over HTTPS" || fail "/metrics over HTTPS: $code"
code=$(curl -sS --max-time 5 -o /dev/null -w "%{http_code}" "http://127.0.0.1:$port/streams")
[ "$code" = 200 ] && echo "ok   plain HTTP where asked for" || fail "plain HTTP: $code"

# The stream itself: curl for 3 s, then FFmpeg verifying the chain.
"${tls[@]}" --max-time 3 -o curl.flv "https://localhost:$https/s.flv" 2>/dev/null
codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 curl.flv | sort | tr '\n' ' ')
[ "$codecs" = "aac h264 " ] && echo "ok   curl over HTTPS: an FLV stream of $codecs" ||
  fail "curl over HTTPS: '$codecs'"
frames=$(timeout 20 "${ff[@]}" -tls_verify 1 -ca_file root.pem -i "https://localhost:$https/s.flv" \
  -t 3 -f framecrc - 2>ffmpeg.err | grep -c "^0,")
[ "$frames" -ge 50 ] && echo "ok   FFmpeg over HTTPS (certificate verified): $frames frames decoded" ||
  fail "FFmpeg over HTTPS: $frames frames, $(head -3 ffmpeg.err)"

# A host name the certificate is not for: the client refuses it.
curl -sS --max-time 5 --cacert root.pem --resolve "wrong.example:$https:127.0.0.1" \
  -o /dev/null "https://wrong.example:$https/" 2> wrong.err
rc=$?
[ $rc = 60 ] && echo "ok   a wrong host name is refused by curl" ||
  fail "a wrong host name: curl exit $rc, $(cat wrong.err)"

# WebSocket-FLV over ws:// and wss:// with a real client, and what a
# client may send back.
echo "WebSocket-FLV:"
timeout 90 /usr/bin/python3 "$players/websocket_viewer.py" "ws://127.0.0.1:$port/s.flv" ||
  fail "WebSocket viewers (see above)"
echo "WebSocket-FLV over TLS:"
timeout 90 /usr/bin/python3 "$players/websocket_viewer.py" "wss://localhost:$https/s.flv" root.pem ||
  fail "WebSocket viewers over TLS (see above)"

# Chromium trusting the test CA (an NSS database in a HOME of its own):
# the page over HTTPS playing https:// and wss:// (mpegts.js), and flv.js
# on a page of another origin playing wss://.
mkdir -p home/.pki/nssdb
certutil -N -d sql:home/.pki/nssdb --empty-password &&
  certutil -A -d sql:home/.pki/nssdb -n "flvpack test root" -t "C,," -i root.pem ||
  fail "certutil could not make the NSS database"
mkdir -p other
cp "$players/browser/node_modules/flv.js/dist/flv.min.js" other/
cat > other/index.html <<HTML
<!doctype html><video id="v" muted autoplay></video><script src="/flv.min.js"></script>
<script>
window.url = 'wss://localhost:$https/s.flv';
window.errors = [];
const p = flvjs.createPlayer({ type: 'flv', isLive: true, url: window.url },
                             { enableStashBuffer: false });
p.on(flvjs.Events.ERROR, (t, d, info) => window.errors.push(t + ' ' + d + ' ' + JSON.stringify(info)));
p.attachMediaElement(document.getElementById('v'));
p.load();
document.getElementById('v').play().catch((e) => window.errors.push('play(): ' + e));
</script>
HTML
other_port=$(free_port)
python3 -m http.server "$other_port" --bind 127.0.0.1 --directory other 2> other.log &
started+=("$!")
wait_listening "$other_port" 10 || fail "the page of another origin did not start"
echo "Chromium over HTTPS:"
HOME="$PWD/home" timeout 120 node "$players/browser/tls.mjs" "https://localhost:$https" s \
  "http://127.0.0.1:$other_port/" || fail "Chromium over HTTPS (see above)"

# SIGHUP: a certificate that does not load leaves the old one serving; a
# new one is served from the next connection on.
serial() {
  openssl s_client -connect "127.0.0.1:$https" -servername localhost </dev/null 2>/dev/null |
    openssl x509 -noout -serial 2>/dev/null
}
old=$(serial)
cp junk.pem served.pem
kill -HUP "$server"
wait_for serve.log "SIGHUP: the TLS certificate served.pem does not load" 5 &&
  [ "$(serial)" = "$old" ] && echo "ok   SIGHUP with a broken certificate: the old one serves on" ||
  fail "SIGHUP with a broken certificate: $(tail -2 serve.log), serial $(serial)"
cp two.pem served.pem
cp two-key.pem served-key.pem
kill -HUP "$server"
wait_for serve.log "SIGHUP: loaded served.pem" 5 && new=$(serial) && [ -n "$new" ] &&
  [ "$new" != "$old" ] && echo "ok   SIGHUP with a new certificate: served at once" ||
  fail "SIGHUP with a new certificate: $(tail -2 serve.log), serial $(serial) (was $old)"

echo "hostile TLS clients:"
timeout 120 python3 "$players/hostile_clients.py" tls "$server" "$port" s "$https" root.pem ||
  fail "hostile TLS clients (see above)"
stop_server serve.log
finish "TLS tests"
