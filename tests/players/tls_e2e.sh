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
# (FLVPACK_SANITIZED=1). RTMPS: `mux -o rtmps://` and `--push` to nginx-rtmp
# behind nginx's TLS (the recording decodes to the source), a wrong host
# and an unknown CA refused unless --insecure, FFmpeg publishing to serve's
# --rtmps ingest.
set -uo pipefail
source "$(dirname "$0")/common.sh" "$1" "$2"

trap stop_started EXIT

"$flvpack" mux --video "$players/../../samples/sample.h264" \
  --audio "$players/../../samples/sample.aac" -o src.flv 2>/dev/null ||
  { fail "cannot mux the samples"; finish "TLS tests"; }

# The test CA: root -> intermediate -> leaf. cert.pem is the leaf and the
# intermediate, as a site would give it; clients trust the root only, so
# the chain must be sent as given.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
leaf() {  # leaf NAME [SAN]: NAME-key.pem and NAME.pem (leaf + intermediate)
  openssl req "${ec[@]}" -keyout "$1-key.pem" -out "$1.csr" -subj "/CN=localhost" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA inter.pem -CAkey inter-key.pem -CAcreateserial -days 2 \
    -extfile <(printf "subjectAltName=%s\nbasicConstraints=CA:FALSE\n" \
      "${2:-DNS:localhost,IP:127.0.0.1}") \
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
leaf named DNS:localhost  # for nginx: a name only, so that 127.0.0.1 is the wrong one
[ -s one.pem ] && [ -s two.pem ] && [ -s named.pem ] || { fail "openssl did not make the test CA"; finish "TLS tests"; }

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

# nginx-rtmp behind nginx's own TLS (a stream proxy), as sites run RTMPS,
# recording what is published to it.
rtmp_port=$(free_port)
rtmps_port=$(free_port)
mkdir -p nginx/rec
cat > nginx/nginx.conf <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 1; daemon off; master_process off; error_log stderr info; pid $PWD/nginx/nginx.pid;
events { worker_connections 256; }
rtmp { server { listen 127.0.0.1:$rtmp_port; access_log off;
  application live { live on; record all; record_path $PWD/nginx/rec; record_unique off; } } }
stream { server { listen 127.0.0.1:$rtmps_port ssl; ssl_certificate $PWD/named.pem;
  ssl_certificate_key $PWD/named-key.pem; proxy_pass 127.0.0.1:$rtmp_port; } }
EOF
nginx -p "$PWD/nginx" -c "$PWD/nginx/nginx.conf" 2> nginx.log &
started+=("$!")
wait_listening "$rtmps_port" 10 || fail "nginx did not start: $(tail -3 nginx.log)"

port=$(free_port)
https=$(free_port)
ingest=$(free_port)
cp one.pem served.pem
cp one-key.pem served-key.pem
# (The push trusts the test root the way OpenSSL is told of a CA store.)
SSL_CERT_FILE=root.pem "$flvpack" serve --listen "127.0.0.1:$port" --https "127.0.0.1:$https" \
  --tls-cert served.pem --tls-key served-key.pem --rtmps "127.0.0.1:$ingest" \
  --push "s=rtmps://localhost:$rtmps_port/live/pushed" --loop s=src.flv 2> serve.log &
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
python3 -m http.server "$other_port" --bind 127.0.0.1 --directory other > other.log 2>&1 &
started+=("$!")
wait_listening "$other_port" 10 || fail "the page of another origin did not start"
echo "Chromium over HTTPS:"
HOME="$PWD/home" timeout 120 node "$players/browser/tls.mjs" "https://localhost:$https" s \
  "http://127.0.0.1:$other_port/" || fail "Chromium over HTTPS (see above)"

# rtmps:// out: `mux -o` to nginx behind TLS, the recording decoding to
# the source frame for frame; a wrong host name and an unknown CA refused
# in one line, unless --insecure.
"${ff[@]}" -i src.flv -map 0:v -f framemd5 src.md5
publish() {  # publish NAME URL [OPTIONS]: mux -o URL; its messages in NAME.log
  local name=$1 url=$2
  shift 2
  timeout 30 "$flvpack" mux -i src.flv -o "$url" "$@" 2> "$name.log"
}
frames_py='
import sys
def frames(path):
    try:
        return [l.rsplit(",", 1)[1].strip() for l in open(path) if not l.startswith("#")]
    except OSError:
        return []
'
SSL_CERT_FILE=root.pem publish muxed "rtmps://localhost:$rtmps_port/live/muxed"
rc=$?
sleep 1  # nginx closes the recording once the publisher has gone
"${ff[@]}" -i nginx/rec/muxed.flv -map 0:v -f framemd5 muxed.md5 2>/dev/null
verdict "mux -o rtmps:// to nginx behind TLS (exit $rc)" src.md5 muxed.md5 <<PY
$frames_py
src, got = frames(sys.argv[1]), frames(sys.argv[2])
if src != got or not src:
    print(f"nginx recorded {len(got)} pictures, {sum(a == b for a, b in zip(src, got))} like the "
          f"source's {len(src)}")
    sys.exit(1)
print(f"nginx's recording decodes to the source's {len(src)} pictures")
PY
[ $rc = 0 ] || fail "mux -o rtmps://: exit $rc, $(cat muxed.log)"
one_line() {  # one_line RC NAME WANT: NAME failed with one line, holding WANT
  local rc=$1 name=$2 want=$3
  if [ "$rc" != 0 ] && [ "$(wc -l < "$name.log")" = 1 ] && grep -q "$want" "$name.log"; then
    echo "ok   $name: $(cat "$name.log")"
  else
    fail "$name: exit $rc, $(cat "$name.log")"
  fi
}
SSL_CERT_FILE=root.pem publish wrong-host "rtmps://127.0.0.1:$rtmps_port/live/w"
one_line $? wrong-host "not trusted: IP address mismatch (--insecure skips the check)"
publish unknown-ca "rtmps://localhost:$rtmps_port/live/u"
one_line $? unknown-ca "not trusted: unable to get local issuer certificate"
publish insecure "rtmps://127.0.0.1:$rtmps_port/live/insecure" --insecure &&
  echo "ok   --insecure takes an unknown CA and a wrong name" ||
  fail "--insecure: $(cat insecure.log)"

# serve --push to rtmps:// (running since the server started): nginx's
# recording so far.
"${ff[@]}" -i nginx/rec/pushed.flv -map 0:v -f framemd5 pushed.md5 2>/dev/null
verdict "serve --push to rtmps://" src.md5 pushed.md5 <<PY
$frames_py
src, got = set(frames(sys.argv[1])), frames(sys.argv[2])
if len(got) < 25 or any(f not in src for f in got):
    print(f"{len(got)} pictures in nginx's recording, {sum(f not in src for f in got)} not the source's")
    sys.exit(1)
print(f"{len(got)} pictures recorded by nginx so far, each one of the source's")
PY

# rtmps:// in: FFmpeg publishes to serve's RTMPS ingest, a viewer decodes.
timeout 20 "${ff[@]}" -re -i src.flv -c copy -f flv "rtmps://127.0.0.1:$ingest/live/cam" \
  2> ingest.log &
ingester=$!
started+=("$ingester")
wait_for serve.log "publishing live/cam" 10
# Two HTTPS viewers beside it, taken by two threads in turn: at least one
# is moved, TLS session and all, to the publisher's thread.
for i in 1 2; do
  timeout 20 "${ff[@]}" -tls_verify 1 -ca_file root.pem -i "https://localhost:$https/live/cam.flv" \
    -t 1.5 -f framecrc - 2>/dev/null | grep -c "^0," > "https-view-$i.txt" &
  started+=("$!")
done
frames=$(timeout 20 "${ff[@]}" -i "http://127.0.0.1:$port/live/cam.flv" -t 2 -f framecrc - \
  2>/dev/null | grep -c "^0,")
[ "$frames" -ge 25 ] && echo "ok   FFmpeg publishing to the rtmps:// ingest: a viewer decodes $frames pictures" ||
  fail "RTMPS ingest: $frames pictures, $(tail -3 ingest.log; grep rtmp serve.log | tail -3)"
wait "${started[-1]}" "${started[-2]}"
https_frames="$(cat https-view-1.txt) $(cat https-view-2.txt)"
read -r h1 h2 <<< "$https_frames"
[ "${h1:-0}" -ge 25 ] && [ "${h2:-0}" -ge 25 ] &&
  echo "ok   two HTTPS viewers of the published stream: $https_frames pictures" ||
  fail "HTTPS viewers of a published stream: '$https_frames' pictures"
signal_own -TERM "$ingester"
# The log says which publishers and viewers came over TLS.
grep -q "live/cam: published over RTMPS$" serve.log &&
  grep -q "^.*s: viewer .* joined over TLS" serve.log &&
  grep -q "^.*s: viewer .* joined (WebSocket) over TLS" serve.log &&
  echo "ok   the log says which publisher and viewers came over TLS" ||
  fail "TLS in the log: $(grep "published\|joined" serve.log | head -5)"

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
