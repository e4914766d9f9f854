// node resume.mjs BASE_URL STREAM SECONDS
//
// Plays STREAM through the page of `flvpack serve` for SECONDS while the
// test stops its publisher and starts it again. Samples the player ten
// times a second and prints, as JSON, how long the picture stood still
// (currentTime not moving), when new media came after it (the buffer
// growing again) and how long the player then took to move on: the page
// must resume within a second of the new media.
import { launchChromium, sleep } from './launch.mjs';

const [base, stream, seconds] = process.argv.slice(2);
const browser = await launchChromium();
let report = {};
try {
  const tab = await browser.newPage();
  await tab.goto(`${base}/?stream=${encodeURIComponent(stream)}`);
  const samples = [];
  const start = Date.now();
  while (Date.now() - start < Number(seconds) * 1000) {
    const s = await tab.evaluate(() => window.flvpack.state());
    s.at = (Date.now() - start) / 1000;
    samples.push(s);
    await sleep(100);
  }
  // The longest stretch with currentTime still, after playing began.
  let best = null;
  let i = samples.findIndex((s) => s.currentTime > 0);
  while (i >= 0 && i < samples.length - 1) {
    let j = i;
    while (j + 1 < samples.length && samples[j + 1].currentTime === samples[i].currentTime) ++j;
    if (j > i && (!best || samples[j].at - samples[i].at > best.frozen)) {
      // New media: the first sample in the stretch whose buffer reaches
      // past where it stood when the picture stopped.
      const back = samples.slice(i, j + 2).find((s) => s.bufferedEnd > samples[i].bufferedEnd + 0.2);
      best = { from: samples[i].at, frozen: +(samples[j].at - samples[i].at).toFixed(2),
               mediaBackAfter: back ? +(back.at - samples[i].at).toFixed(2) : null,
               resumedAfterMedia: back ? +(samples[Math.min(j + 1, samples.length - 1)].at - back.at).toFixed(2) : null };
    }
    i = j + 1;
  }
  const last = samples[samples.length - 1];
  const before = samples[Math.max(0, samples.length - 21)];
  const waited = samples.find((s) => s.waiting);
  report = { frozen: best, playedTo: last.currentTime, decoded: last.decoded, errors: last.errors,
             plays: last.plays, waitedWith: waited ? waited.info : null,
             movingAtEnd: last.currentTime - before.currentTime };
} finally {
  await browser.close();
}
console.log(JSON.stringify(report));
