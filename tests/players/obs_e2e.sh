#!/usr/bin/env bash
# obs_e2e.sh FLVPACK WORKDIR
#
# OBS Studio itself publishes into `flvpack serve --rtmp` with a stream key:
# OBS under Xvfb with Mesa's software renderer, a profile written here (a
# 320x240 canvas at 25 fps, x264, AAC; a custom RTMP service with the
# server and NAME?key=SECRET) and a scene of one color source. OBS reaches
# for the internet when it starts, so it and the server run in a network
# namespace of their own with only loopback. An FFmpeg viewer of the
# HTTP-FLV must decode its pictures and its audio without an error; the key
# must be in no log line. Then the same over rtmps:// (--rtmps), OBS
# checking serve's certificate against a test CA made here: the namespace
# has a mount table of its own too, where the CA alone stands in for
# /etc/ssl/certs, which OBS's mbedTLS reads. The server is stopped with
# Ctrl-C and must exit 0.
set -uo pipefail
if [ -z "${FLVPACK_IN_NETNS:-}" ]; then
  FLVPACK_IN_NETNS=1 exec unshare -n -m "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/common.sh" "$1" "$2"

trap stop_started EXIT

# The test CA and serve's certificate (for localhost), and the CA as the
# only trusted root of this mount namespace.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout root-key.pem -out root.pem -days 2 -subj "/CN=obs test root" \
  2>/dev/null
openssl req "${ec[@]}" -keyout key.pem -out cert.csr -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in cert.csr -CA root.pem -CAkey root-key.pem -CAcreateserial -days 2 \
  -extfile <(printf "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n") -out cert.pem \
  2>/dev/null
mkdir -p trusted
cp root.pem trusted/
mount --bind "$PWD/trusted" /etc/ssl/certs || fail "cannot put the test CA in /etc/ssl/certs"

port=$(free_port)
rtmp=$(free_port)
rtmps=$(free_port)
key=obs-$RANDOM$RANDOM
"$flvpack" serve --listen "127.0.0.1:$port" --rtmp "127.0.0.1:$rtmp" --publish-key "$key" \
  --rtmps "127.0.0.1:$rtmps" --https "127.0.0.1:$(free_port)" --tls-cert cert.pem --tls-key key.pem \
  2> serve.log &
server=$!
started+=("$server")
wait_for serve.log "taking RTMP publishers" 10 || fail "the server did not start: $(cat serve.log)"

# OBS's settings, in a home of its own.
export HOME=$PWD/home XDG_CONFIG_HOME=$PWD/home/.config
conf=$XDG_CONFIG_HOME/obs-studio
mkdir -p "$conf/basic/profiles/Test" "$conf/basic/scenes" "$conf/plugin_config"
cat > "$conf/global.ini" <<INI
[General]
FirstRun=false
LastVersion=486539264
[Basic]
Profile=Test
ProfileDir=Test
SceneCollection=Test
SceneCollectionFile=Test
INI
cat > "$conf/basic/profiles/Test/basic.ini" <<INI
[General]
Name=Test
[Video]
BaseCX=320
BaseCY=240
OutputCX=320
OutputCY=240
FPSType=1
FPSInt=25
[Output]
Mode=Simple
[SimpleOutput]
StreamEncoder=x264
VBitrate=500
ABitrate=64
Preset=veryfast
[Audio]
SampleRate=44100
ChannelSetup=Stereo
INI
cat > "$conf/basic/scenes/Test.json" <<'JSON'
{"name": "Test", "current_scene": "Scene", "current_program_scene": "Scene",
 "scene_order": [{"name": "Scene"}],
 "sources": [
  {"id": "color_source_v3", "versioned_id": "color_source_v3", "name": "Color",
   "settings": {"color": 4278255360, "width": 320, "height": 240}},
  {"id": "scene", "versioned_id": "scene", "name": "Scene",
   "settings": {"id_counter": 1, "items": [{"name": "Color", "id": 1, "visible": true}]}}]}
JSON

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x720x24 -nolisten tcp > xvfb.log 2>&1 &
xvfb=$!
started+=("$xvfb")
sleep 1

# obs NAME SERVER: OBS publishes live/NAME to SERVER with the key, and an
# FFmpeg viewer decodes what serve makes of it.
obs() {
  local name=$1 url=$2
  cat > "$conf/basic/profiles/Test/service.json" <<JSON
{"type": "rtmp_custom", "settings": {"server": "$url", "key": "$name?key=$key",
 "use_auth": false, "bwtest": false}}
JSON
  DISPLAY=$display LIBGL_ALWAYS_SOFTWARE=1 command obs --startstreaming --disable-shutdown-check \
    --minimize-to-tray --disable-missing-files-check --profile Test --collection Test \
    > "obs-$name.log" 2>&1 &
  local pid=$!
  started+=("$pid")
  if wait_for serve.log "live/$name: published" 60; then
    sleep 2
    timeout -k 3 40 "${ff[@]}" -i "http://127.0.0.1:$port/live/$name.flv" -map 0:v -t 4 -f framemd5 \
      "$name.md5" -map 0:a -t 4 -f null - 2> "$name-view.err"
    frames=$(grep -vc '^#' "$name.md5" 2>/dev/null || echo 0)
    if [ -s "$name-view.err" ] || [ "$frames" -lt 80 ]; then
      fail "OBS to $url: the viewer decoded $frames frames: $(head -3 "$name-view.err")"
    else
      echo "ok   OBS to $url: published with its stream key; the viewer decoded $frames pictures and the audio"
    fi
    codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 \
      "http://127.0.0.1:$port/live/$name.flv" | sort | tr '\n' ' ')
    [ "$codecs" = "aac h264 " ] || fail "OBS to $url: the stream holds '$codecs', not H.264 and AAC"
  else
    fail "OBS to $url: not published: $(tail -3 serve.log); OBS: $(grep -i -E 'error|fail|stream|tls|cert' "obs-$name.log" | tail -5)"
  fi
  kill -TERM "$pid"
  for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  signal_own -KILL "$pid"
  wait "$pid" 2>/dev/null
}
obs obs "rtmp://127.0.0.1:$rtmp/live"
obs secure "rtmps://localhost:$rtmps/live"
grep -q "$key" serve.log && fail "OBS: the key is in the server's log"
kill -TERM "$xvfb"
wait "$xvfb" 2>/dev/null
stop_server serve.log
finish "OBS tests"
