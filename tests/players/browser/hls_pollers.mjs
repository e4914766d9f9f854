// node hls_pollers.mjs PLAYLIST_URL POLLERS SECONDS
//
// POLLERS players of Low-Latency HLS at once, as hls.js polls at the live
// edge: each reads the multivariant and the media playlist, then, again
// and again, asks for the next part with a blocking playlist request
// (_HLS_msn, _HLS_part) and fetches the part the answer lists. Prints one
// JSON line: parts fetched in all and per poller at least, requests, and
// whether every poller got the same bytes for the same part URI.
import { createHash } from 'node:crypto';

const [url, pollersArg, secondsArg] = process.argv.slice(2);
const pollers = Number(pollersArg), until = Date.now() + Number(secondsArg) * 1000;
const digests = new Map();
let requests = 0, mismatches = 0, errors = [];

const slowest = { ms: 0, uri: '' };
async function get(u) {
  requests++;
  const t0 = Date.now();
  const r = await fetch(u);
  const body = Buffer.from(await r.arrayBuffer());
  if (r.status !== 200) throw new Error(`${r.status} for ${u}`);
  if (Date.now() - t0 > slowest.ms) Object.assign(slowest, { ms: Date.now() - t0, uri: u });
  return body;
}

// The latest part listed: [msn, index, uri], from the last EXT-X-PART.
function lastPart(text) {
  const lines = text.split('\n');
  let msn = Number(/#EXT-X-MEDIA-SEQUENCE:(\d+)/.exec(text)[1]) - 1, last = null;
  const skip = /#EXT-X-SKIP:SKIPPED-SEGMENTS=(\d+)/.exec(text);
  if (skip) msn += Number(skip[1]);
  let index = 0;
  for (const line of lines) {
    if (line.startsWith('#EXT-X-MAP') || line === '') continue;
    if (line.startsWith('#EXT-X-PROGRAM-DATE-TIME')) { msn++; index = 0; continue; }
    const m = /^#EXT-X-PART:.*URI="([^"]+)"/.exec(line);
    if (m) { last = [msn, index, m[1]]; index++; }
  }
  return last;
}

const started = Date.now();
const firstPart = [];  // ms from the start to each poller's first part

async function poll() {
  let parts = 0;
  const master = (await get(url)).toString();
  const media = new URL(master.trim().split('\n').pop(), url).href;
  let text = (await get(media)).toString();
  let [msn, index] = lastPart(text);
  while (Date.now() < until) {
    index++;
    const sep = media.includes('?') ? '&' : '?';
    text = (await get(`${media}${sep}_HLS_msn=${msn}&_HLS_part=${index}`)).toString();
    const got = lastPart(text);
    [msn, index] = got;
    const partUrl = new URL(got[2], media).href;
    const body = await get(partUrl);
    const digest = createHash('sha1').update(body).digest('hex');
    const seen = digests.get(partUrl);
    if (seen === undefined) digests.set(partUrl, digest);
    else if (seen !== digest) mismatches++;
    if (parts++ === 0) firstPart.push(Date.now() - started);
  }
  return parts;
}

const counts = await Promise.all(Array.from({ length: pollers }, () => poll().catch((e) => {
  errors.push(String(e.message || e));
  return 0;
})));
console.log(JSON.stringify({
  pollers, requests, partsInAll: counts.reduce((a, b) => a + b, 0),
  partsLeast: Math.min(...counts), distinctParts: digests.size, mismatches,
  firstPartMs: firstPart.length ? [Math.min(...firstPart), Math.max(...firstPart)] : null,
  slowest, errors: errors.slice(0, 5),
}));
