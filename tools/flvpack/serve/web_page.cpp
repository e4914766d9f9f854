/*
 * Holds the browser side of the live server in memory: a player page and the mpegts.js script that
 * it loads from /mpegts.js. Both are handed out as references to strings built on first use and
 * unchanged afterwards. In the browser, the page's script polls /streams for the list, and a click
 * or the query string leads to play(), which opens NAME.flv over HTTP or WebSocket and feeds the
 * video element.
 */
#include "serve/web_page.h"

namespace flvtool {

// An array of unknown bound: sizeof cannot be applied to it here, so its length has to come from
// the constant below.
extern const char kMpegtsJs[];
// The two must agree, since exactly this many bytes are read from the array. Without extern, a
// const at namespace scope would be local to this file.
extern const unsigned long kMpegtsJsSize;

const std::string& MpegtsJs() {
    // Built with an explicit length, so the array needs no terminating zero and a zero byte inside
    // would not cut the script short. The first call copies it; initialization of a local static
    // is thread-safe.
    static const std::string js(kMpegtsJs, kMpegtsJsSize);
    return js;
}

// Lists the streams from /streams and plays the chosen one (?stream=NAME
// plays it at once; &over=ws over WebSocket, wss:// on an https page) with
// mpegts.js, set up for live: no stash buffer, and
// a player that falls more than a second behind what it has received
// skips ahead.
const std::string& IndexPage() {
    // The raw string ends at the first parenthesis followed by html and a quote, so the page must
    // not contain that sequence. In play(), the old player is destroyed before a new one takes the
    // video element, and a name is encoded piece by piece to keep its slashes: "live/a b" gives
    // /live/a%20b.flv. At the end, the query's "over" is applied before play(wanted), which reads
    // it. Latency example: shown 8.6 s, buffered to 10.0 s, is 1.4 s behind, so playback jumps to
    // about 9.7 s.
    static const std::string page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>flvpack live</title>
<link rel="icon" href="data:,">
<style>
body { font: 15px system-ui, sans-serif; margin: 2em; max-width: 60em; }
video { width: 100%; max-height: 70vh; background: #000; }
li { margin: .3em 0; } button { font: inherit; } #info { color: #555; }
</style></head>
<body>
<h1>flvpack live</h1>
<p><label>over <select id="over"><option value="http">HTTP</option>
<option value="ws">WebSocket</option></select></label></p>
<ul id="streams"><li>loading the streams...</li></ul>
<video id="video" controls muted playsinline></video>
<p id="info"></p>
<script src="/mpegts.js"></script>
<script>
'use strict';
const video = document.getElementById('video');
const info = document.getElementById('info');
const over = document.getElementById('over');
let player = null;
window.flvpack = { errors: [], playing: null };

function play(name) {
  if (player) { player.destroy(); player = null; }
  if (typeof mpegts === 'undefined' || !mpegts.isSupported()) {
    info.textContent = 'This flvpack was built without mpegts.js, or this browser lacks Media Source Extensions.';
    return;
  }
  window.flvpack.errors = [];
  window.flvpack.playing = name;
  const path = '/' + name.split('/').map(encodeURIComponent).join('/') + '.flv';
  const ws = over.value === 'ws';
  window.flvpack.url = ws ? (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + path
                          : path;
  player = mpegts.createPlayer(
    { type: 'flv', isLive: true, url: window.flvpack.url },
    { enableWorker: false, enableStashBuffer: false, lazyLoad: false,
      liveBufferLatencyChasing: true, liveBufferLatencyMaxLatency: 1.0,
      liveBufferLatencyMinRemain: 0.3 });
  player.on(mpegts.Events.ERROR, (type, detail, data) => {
    window.flvpack.errors.push(type + ' ' + detail + ' ' + JSON.stringify(data));
    info.textContent = 'error: ' + type + ' ' + detail;
  });
  player.attachMediaElement(video);
  player.load();
  video.play().catch((e) => window.flvpack.errors.push('play(): ' + e));
  history.replaceState(null, '', '?stream=' + encodeURIComponent(name) + (ws ? '&over=ws' : ''));
}

// What the player has: the time shown, how far it is behind the newest
// frame it received, and the frames decoded.
window.flvpack.state = () => {
  const b = video.buffered;
  const end = b.length ? b.end(b.length - 1) : 0;
  const q = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : {};
  return { currentTime: video.currentTime, bufferedEnd: end, behind: end - video.currentTime,
           decoded: video.webkitDecodedFrameCount, total: q.totalVideoFrames,
           dropped: q.droppedVideoFrames, width: video.videoWidth, height: video.videoHeight,
           paused: video.paused, errors: window.flvpack.errors };
};

function text(s) { return document.createTextNode(s); }

async function list() {
  const ul = document.getElementById('streams');
  try {
    const r = await fetch('/streams');
    const { streams } = await r.json();
    ul.textContent = '';
    for (const s of streams) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.textContent = s.name;
      b.onclick = () => play(s.name);
      li.appendChild(b);
      const v = s.video ? `${s.video.codec} ${s.video.width}x${s.video.height} ${s.video.frameRate.toFixed(2)} fps` : 'no video';
      const a = s.audio ? s.audio.codec : 'no audio';
      li.appendChild(text(` ${s.state}, ${v}, ${a}, ${(s.bitsPerSecond / 1000).toFixed(0)} kbit/s, ${s.viewerCount} viewers`));
      ul.appendChild(li);
    }
    if (!streams.length) ul.textContent = 'no streams';
  } catch (e) {
    ul.textContent = 'cannot read /streams: ' + e;
  }
}

list();
setInterval(list, 5000);
const query = new URLSearchParams(location.search);
if (query.get('over') === 'ws') over.value = 'ws';
over.onchange = () => { if (window.flvpack.playing) play(window.flvpack.playing); };
const wanted = query.get('stream');
if (wanted) play(wanted);
</script>
</body></html>
)html";
    // The same object each time, with nothing filled in per request: whatever varies reaches the
    // page through /streams and its own URL.
    return page;
}

}  // namespace flvtool
