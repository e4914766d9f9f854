// node page_hls.mjs BASE_URL STREAM
//
// The page of `flvpack serve` plays STREAM over HLS (?over=hls: hls.js,
// built into the command, in its low-latency mode) in headless Chromium:
// it starts within 20 s and decodes frames for 4 s more without an error.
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
  await sleep(4000);
  last = await tab.evaluate(() => window.flvpack.state());
} finally {
  await browser.close();
}
const problems = [];
if (!(first.decoded > 0)) problems.push(`did not start: ${JSON.stringify(first)}`);
if (last.decoded - first.decoded < 75) problems.push(`${last.decoded - first.decoded} frames in 4 s`);
if (last.over !== 'hls') problems.push(`played over ${last.over}`);
if (last.errors.length) problems.push('errors: ' + last.errors.join('; '));
if (problems.length) {
  console.log('FAIL page over HLS: ' + problems.join('; '));
  process.exit(1);
}
console.log(`ok   the page over HLS: hls.js from the command, ${last.decoded - first.decoded} frames ` +
            `decoded in 4 s, ${last.width}x${last.height}`);
