// node media_info.mjs URL
//
// Opens URL (HTTP-FLV or WebSocket-FLV) with mpegts.js in headless Chromium
// and prints, as one JSON line, what its FLV demuxer found: the codecs
// (its RFC 6381 names), the picture size and whether both tracks came.
// For a codec this Chromium cannot decode (HEVC): the stream is checked
// as far as mpegts.js reads it. Exits 1 when no media information came in
// 15 s.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './launch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const mpegtsJs = readFileSync(join(here, 'node_modules/mpegts.js/dist/mpegts.js'));
const [url] = process.argv.slice(2);

const page = `<!doctype html><html><body><video id="v" muted></video>
<script src="/mpegts.js"></script>
<script>
window.info = (url) => new Promise((resolve) => {
  const player = mpegts.createPlayer({ type: 'flv', isLive: true, url },
                                     { enableWorker: false, lazyLoad: false });
  player.on(mpegts.Events.MEDIA_INFO, (m) => {
    resolve({ mimeType: m.mimeType, videoCodec: m.videoCodec, audioCodec: m.audioCodec,
              width: m.width, height: m.height, hasVideo: m.hasVideo, hasAudio: m.hasAudio });
    player.destroy();
  });
  player.attachMediaElement(document.getElementById('v'));
  player.load();
  setTimeout(() => resolve(null), 15000);
});
</script></body></html>`;

const server = createServer((req, res) => {
  if (req.url === '/mpegts.js') {
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    res.end(mpegtsJs);
  } else {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const browser = await launchChromium();
let info = null;
try {
  const tab = await browser.newPage();
  await tab.goto(`http://127.0.0.1:${server.address().port}/`);
  info = await tab.evaluate((u) => window.info(u), url);
} finally {
  await browser.close();
  server.close();
}
console.log(JSON.stringify(info));
process.exit(info ? 0 : 1);
