// node play.mjs FILE.flv WIDTH HEIGHT FRAMES [FILE.flv WIDTH HEIGHT FRAMES ...]
//
// Plays each FLV in headless Chromium through mpegts.js (Media Source
// Extensions) and checks that it plays to the end without an error, at the
// given size, decoding the given number of frames. Chromium is found on PATH
// (or in $CHROMIUM); Playwright drives it.
import { createServer } from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './launch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const mpegtsJs = readFileSync(join(here, 'node_modules/mpegts.js/dist/mpegts.js'));

const page = `<!doctype html><html><body>
<video id="v" muted playsinline></video>
<script src="/mpegts.js"></script>
<script>
window.play = (url) => new Promise((resolve) => {
  const video = document.getElementById('v');
  const errors = [];
  const player = mpegts.createPlayer({ type: 'flv', url, isLive: false },
                                     { enableWorker: false, lazyLoad: false });
  player.on(mpegts.Events.ERROR, (type, detail, info) =>
    errors.push(type + ' ' + detail + ' ' + JSON.stringify(info)));
  video.addEventListener('error', () => errors.push('video error ' +
    (video.error && video.error.message)));
  // The media time of every picture composited: it must only grow (a frame
  // shown out of order, as B-frames without their composition times would
  // be, shows as a step back).
  const times = [];
  const onFrame = (now, meta) => {
    times.push(meta.mediaTime);
    video.requestVideoFrameCallback(onFrame);
  };
  if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(onFrame);
  const finish = (why) => {
    let backwards = 0;
    for (let i = 1; i < times.length; i++) if (times[i] <= times[i - 1]) backwards++;
    const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : {};
    resolve({ why, errors, width: video.videoWidth, height: video.videoHeight,
              decoded: video.webkitDecodedFrameCount,
              total: quality.totalVideoFrames, currentTime: video.currentTime,
              duration: video.duration, frameTimes: times.length, backwards });
    player.destroy();
  };
  video.addEventListener('ended', () => finish('ended'));
  setTimeout(() => finish('timeout'), 30000);
  player.attachMediaElement(video);
  player.load();
  video.play().catch((e) => errors.push('play() ' + e));
});
</script></body></html>`;

const files = new Map();
const server = createServer((req, res) => {
  if (req.url === '/') {
    res.writeHead(200, { 'content-type': 'text/html' }).end(page);
  } else if (req.url === '/mpegts.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' }).end(mpegtsJs);
  } else if (files.has(req.url)) {
    const body = readFileSync(files.get(req.url));
    res.writeHead(200, { 'content-type': 'video/x-flv', 'content-length': body.length }).end(body);
  } else {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const args = process.argv.slice(2);
const browser = await launchChromium();
let failures = 0;
try {
  const tab = await browser.newPage();
  const console_ = [];
  tab.on('console', (m) => console_.push(m.text()));
  await tab.goto(base + '/');
  for (let i = 0; i + 3 < args.length + 3 && i < args.length; i += 4) {
    const [file, width, height, frames] = args.slice(i, i + 4);
    statSync(file);
    const url = `/f${i}.flv`;
    files.set(url, file);
    const r = await tab.evaluate((u) => window.play(u), url);
    const problems = [];
    if (r.why !== 'ended') problems.push(`did not play to the end (${r.why} at ${r.currentTime}s of ${r.duration}s)`);
    if (r.errors.length) problems.push('errors: ' + r.errors.join('; '));
    if (r.width !== Number(width) || r.height !== Number(height)) problems.push(`size ${r.width}x${r.height}, expected ${width}x${height}`);
    if (r.decoded !== Number(frames)) problems.push(`decoded ${r.decoded} frames (total ${r.total}), source has ${frames}`);
    if (Number(frames) > 0 && r.frameTimes < 2) problems.push(`only ${r.frameTimes} pictures shown`);
    if (r.backwards) problems.push(`${r.backwards} pictures shown at a time not after the one before`);
    if (problems.length) {
      failures++;
      console.log(`FAIL ${file}: ${problems.join('; ')}`);
      const errorLines = console_.filter((l) => /error|fail/i.test(l));
      if (errorLines.length) console.log('  console: ' + errorLines.slice(-5).join(' | '));
    } else {
      console.log(`ok   ${file}: ${r.width}x${r.height}, ${r.decoded} frames, ` +
                  `${r.frameTimes} shown in order, played to the end`);
    }
  }
} finally {
  await browser.close();
  server.close();
}
process.exit(failures ? 1 : 0);
