// node remote.mjs BASE_URL
//
// A visitor from another machine opens the page of `flvpack serve` at
// BASE_URL, with nothing in its address: the statistics are not for it
// (/streams answers 403), yet the page lists the streams and plays the
// first one at once, muted, without a click.
import { launchChromium, sleep } from './launch.mjs';

const [base] = process.argv.slice(2);
const browser = await launchChromium();
const failed = [];
try {
  const tab = await browser.newPage();
  await tab.goto(`${base}/`);
  let state = null;
  for (let i = 0; i < 100; i++) {
    state = await tab.evaluate(() => ({ ...window.flvpack.state(), playing: window.flvpack.playing,
                                        list: document.getElementById('streams').textContent }));
    if (state.decoded > 0 && state.currentTime > 0.5) break;
    await sleep(100);
  }
  const stats = await tab.evaluate(async () => (await fetch('/streams')).status);
  if (stats !== 403) failed.push(`/streams answered this visitor ${stats}, not 403`);
  if (!state.playing) failed.push(`nothing played: the list says '${state.list}'`);
  if (!(state.decoded > 0)) failed.push(`no frame decoded: ${JSON.stringify(state)}`);
  if (state.list.includes('cannot read')) failed.push(`the list: ${state.list}`);
  if (state.errors.length) failed.push('errors: ' + state.errors.join('; '));
  const line = `a visitor from elsewhere (/streams ${stats}): the page played '${state.playing}' ` +
               `without a click, ${state.decoded} frames decoded, muted ${await tab.evaluate(() => document.getElementById('video').muted)}`;
  console.log(failed.length ? `FAIL ${line}: ${failed.join('; ')}` : `ok   ${line}`);
} finally {
  await browser.close();
}
process.exit(failed.length ? 1 : 0);
