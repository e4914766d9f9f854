// node live.mjs BASE_URL STREAM [OVER]
//
// Opens the page of `flvpack serve` at BASE_URL in headless Chromium and
// plays STREAM through it (mpegts.js, served by flvpack itself). Checks
// that it starts, decodes frames through at least 5 s of playing, shows no
// error, and stays less than 1.5 s behind the live edge: the player's own
// lag behind the newest frame it received, plus how far the server's queue
// for this viewer is behind the source (from /streams). OVER: the page's
// "over" choice (http, the default; ws; hls).
import { launchChromium, sleep } from './launch.mjs';

const [base, stream, over] = process.argv.slice(2);
const browser = await launchChromium();
let failed = [];
try {
  const tab = await browser.newPage();
  const opened = Date.now();
  await tab.goto(`${base}/?stream=${encodeURIComponent(stream)}${over ? `&over=${over}` : ''}`);
  // Started: the first frames decoded (bounded wait).
  let state = null;
  for (let i = 0; i < 100; i++) {
    state = await tab.evaluate(() => window.flvpack.state());
    if (state.decoded > 0 && state.currentTime > 0) break;
    await sleep(100);
  }
  const startMs = Date.now() - opened;
  if (!state || !(state.decoded > 0)) failed.push(`did not start: ${JSON.stringify(state)}`);
  const samples = [];
  const serverBehind = async () => {
    const r = await fetch(`${base}/streams`);
    const s = (await r.json()).streams.find((x) => x.name === stream);
    return s && s.viewers.length ? Math.max(...s.viewers.map((v) => v.behindMs)) / 1000 : 0;
  };
  // 6 s of playing, sampled 4 times a second; the first second is the
  // player settling on the live edge (the page's mpegts.js skips ahead).
  for (let i = 0; i < 24 && !failed.length; i++) {
    await sleep(250);
    const s = await tab.evaluate(() => window.flvpack.state());
    s.server = await serverBehind();
    s.at = i * 0.25;
    samples.push(s);
  }
  const settled = samples.filter((s) => s.at >= 1);
  const worst = settled.length ? Math.max(...settled.map((s) => s.behind + s.server)) : 0;
  const last = samples.length ? samples[samples.length - 1] : { ...state, at: 0 };
  if (last.errors.length) failed.push('errors: ' + last.errors.join('; '));
  if (last.currentTime - (samples[0] ?? last).currentTime < 5) {
    failed.push(`played only ${(last.currentTime - (samples[0] ?? last).currentTime).toFixed(2)} s in 6 s`);
  }
  for (let i = 4; i < samples.length; i += 4) {
    if (samples[i].decoded <= samples[i - 4].decoded) {
      failed.push(`no frame decoded between ${samples[i - 4].at} s and ${samples[i].at} s`);
    }
  }
  if (worst >= 1.5) failed.push(`${worst.toFixed(3)} s behind the live edge`);
  const line = `${stream}${over ? ` over ${over}` : ''}: started in ${startMs} ms, ${last.width}x${last.height}, ` +
               `${last.decoded} frames decoded, ${(last.currentTime - (samples[0] ?? last).currentTime).toFixed(2)} s ` +
               `played in 6 s, at most ${worst.toFixed(3)} s behind the live edge`;
  console.log(failed.length ? `FAIL ${line}: ${failed.join('; ')}` : `ok   ${line}`);
} finally {
  await browser.close();
}
process.exit(failed.length ? 1 : 0);
