// node page_info.mjs BASE_URL STREAM [OVER]
//
// Opens the page of `flvpack serve` at BASE_URL on STREAM (OVER: http, ws
// or hls) in headless Chromium and prints, after 3 s, what the page says
// under the video and what it has played, as one JSON line.
import { launchChromium, sleep } from './launch.mjs';

const [base, stream, over] = process.argv.slice(2);
const browser = await launchChromium();
try {
  const tab = await browser.newPage();
  await tab.goto(`${base}/?stream=${encodeURIComponent(stream)}${over ? `&over=${over}` : ''}`);
  await sleep(3000);
  const s = await tab.evaluate(() => window.flvpack.state());
  console.log(JSON.stringify({ info: s.info, decoded: s.decoded, over: s.over }));
} finally {
  await browser.close();
}
