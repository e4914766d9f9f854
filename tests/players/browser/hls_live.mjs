// node hls_live.mjs PAGE_URL SECONDS
//
// Opens PAGE_URL (hls/index.html beside hls.min.js, with ?src= and &ll=)
// in headless Chromium, waits for the picture (at most 20 s), lets it play
// SECONDS, and prints what it saw as one JSON line: frames decoded, time
// played, parts and segments loaded, hls.js's distance from the live edge
// (its `latency`, sampled every 250 ms once playing), fatal errors.
import { launchChromium, sleep } from './launch.mjs';

const [url, seconds] = process.argv.slice(2);
const browser = await launchChromium();
let first = null, last = null;
try {
  const tab = await browser.newPage();
  await tab.goto(url);
  for (let i = 0; i < 200; i++) {
    first = await tab.evaluate(() => window.state());
    if (first.decoded > 0 && first.currentTime > 0) break;
    await sleep(100);
  }
  await sleep(Number(seconds) * 1000);
  last = await tab.evaluate(() => window.state());
} finally {
  await browser.close();
}
const lat = last.latencies.slice(Math.floor(last.latencies.length / 2)).sort((a, b) => a - b);
console.log(JSON.stringify({
  started: first.decoded > 0,
  decoded: last.decoded - first.decoded,
  played: last.currentTime - first.currentTime,
  width: last.width, height: last.height,
  parts: last.parts, fragments: last.fragments,
  latencyMedian: lat.length ? lat[Math.floor(lat.length / 2)] : null,
  latencyMax: lat.length ? lat[lat.length - 1] : null,
  errors: last.errors,
}));
