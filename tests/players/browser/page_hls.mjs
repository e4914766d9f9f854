// node page_hls.mjs BASE_URL STREAM
//
// The page of `flvpack serve` plays STREAM over HLS (?over=hls: hls.js,
// built into the command, in its low-latency mode) in headless Chromium:
// it starts within 20 s, then decodes 75 frames more (3 s of the stream)
// within 10 s, without an error.
import { launchChromium, sleep } from './launch.mjs';

const [base, stream] = process.argv.slice(2);
const browser = await launchChromium();
let first = null, last = null;
try {
  const tab = await browser.newPage();
  await tab.goto(`${base}/?stream=${encodeURIComponent(stream)}&over=hls`);
  for (let i = 0; i < 200; i++) {
    first = await tab.evaluate(() => window.flvpack.state());
    if (first.decoded > 0 && first.currentTime > 0) break;
    await sleep(100);
  }
  // 75 frames (3 s of the stream) decoded after the first, within 10 s:
  // playing on, on a machine as loaded as a sanitizer's run makes it.
  const started = Date.now();
  for (let i = 0; i < 100; i++) {
    await sleep(100);
    last = await tab.evaluate(() => window.flvpack.state());
    if (last.decoded - first.decoded >= 75 && Date.now() - started >= 3000) break;
  }
  last.seconds = (Date.now() - started) / 1000;
} finally {
  await browser.close();
}
const problems = [];
if (!(first.decoded > 0)) problems.push(`did not start: ${JSON.stringify(first)}`);
if (last.decoded - first.decoded < 75) {
  problems.push(`${last.decoded - first.decoded} frames in ${last.seconds.toFixed(1)} s`);
}
if (last.over !== 'hls') problems.push(`played over ${last.over}`);
if (last.errors.length) problems.push('errors: ' + last.errors.join('; '));
if (problems.length) {
  console.log('FAIL page over HLS: ' + problems.join('; '));
  process.exit(1);
}
console.log(`ok   the page over HLS: hls.js from the command, ${last.decoded - first.decoded} frames ` +
            `decoded in ${last.seconds.toFixed(1)} s, ${last.width}x${last.height}`);
