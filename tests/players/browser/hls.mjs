// node hls.mjs PAGE_URL
//
// Opens PAGE_URL (hls/index.html, served beside hls.min.js) in headless
// Chromium and checks that the HLS stream it plays starts within 20 s and
// then decodes frames for at least 5 s without a fatal error.
import { launchChromium, sleep } from './launch.mjs';

const [url] = process.argv.slice(2);
const browser = await launchChromium();
const problems = [];
let first = null, last = null;
try {
  const tab = await browser.newPage();
  await tab.goto(url);
  for (let i = 0; i < 200; i++) {
    first = await tab.evaluate(() => window.state());
    if (first.decoded > 0 && first.currentTime > 0) break;
    await sleep(100);
  }
  if (!(first.decoded > 0)) problems.push(`did not start: ${JSON.stringify(first)}`);
  let previous = first;
  for (let i = 0; i < 5 && !problems.length; i++) {
    await sleep(1000);
    last = await tab.evaluate(() => window.state());
    if (last.decoded <= previous.decoded) problems.push(`no frame decoded in second ${i + 1}`);
    previous = last;
  }
  if (last && last.errors.length) problems.push('errors: ' + last.errors.join('; '));
} finally {
  await browser.close();
}
if (problems.length) {
  console.log('FAIL hls: ' + problems.join('; '));
  process.exit(1);
}
console.log(`ok   hls: ${last.width}x${last.height}, ${last.decoded - first.decoded} frames decoded ` +
            `in 5 s, ${(last.currentTime - first.currentTime).toFixed(2)} s played`);
