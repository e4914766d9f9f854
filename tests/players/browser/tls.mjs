// node tls.mjs HTTPS_BASE STREAM OTHER_PAGE
//
// Chromium, trusting the test CA (in the NSS database under $HOME, as a
// Linux desktop has it), plays STREAM from `flvpack serve` over HTTPS:
// the page over https:// with mpegts.js fetching https://, the same page
// over wss://, and OTHER_PAGE, of another origin, whose flv.js plays the
// wss:// URL in its `window.url` into its video#v (errors in
// window.errors). Each must decode frames for 3 s without an error.
import { launchChromium, sleep } from './launch.mjs';

const [base, stream, other] = process.argv.slice(2);
const browser = await launchChromium();
const failed = [];

// Until frames are decoded (at most 10 s), then 3 s in which more are.
async function plays(tab, name, decoded) {
  let first = 0;
  for (let i = 0; i < 100 && !(first > 0); i++) {
    first = await tab.evaluate(decoded);
    if (!(first > 0)) await sleep(100);
  }
  if (!(first > 0)) return `${name}: nothing decoded in 10 s`;
  await sleep(3000);
  const later = await tab.evaluate(decoded);
  if (!(later > first + 25)) return `${name}: ${later - first} frames decoded in 3 s`;
  console.log(`ok   ${name}: ${later - first} frames decoded in 3 s`);
  return null;
}

try {
  for (const over of ['http', 'ws']) {
    const tab = await browser.newPage();
    await tab.goto(`${base}/?stream=${encodeURIComponent(stream)}&over=${over}`);
    const name = `the page over HTTPS, the stream from ${await tab.evaluate(() => window.flvpack.url)}`;
    const problem = await plays(tab, name, () => window.flvpack.state().decoded);
    const errors = await tab.evaluate(() => window.flvpack.errors);
    if (problem) failed.push(problem);
    if (errors.length) failed.push(`${name}: ${errors.join('; ')}`);
    await tab.close();
  }

  // flv.js on a page of another origin (a static server on loopback),
  // playing wss:// from serve.
  const tab = await browser.newPage();
  await tab.goto(other);
  const wss = await tab.evaluate(() => window.url);
  const name = `flv.js on ${other} playing ${wss}`;
  const problem = await plays(tab, name, () => document.getElementById('v').webkitDecodedFrameCount);
  const errors = await tab.evaluate(() => window.errors);
  if (problem) failed.push(problem);
  if (errors.length) failed.push(`${name}: ${errors.join('; ')}`);
} catch (e) {
  failed.push(String(e));
} finally {
  await browser.close();
}
for (const f of failed) console.log(`FAIL ${f}`);
process.exit(failed.length ? 1 : 0);
