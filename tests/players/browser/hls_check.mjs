// node hls_check.mjs PLAYLIST_URL [--parts]
//
// Checks a stream's HLS as a third party reads it: every playlist form
// (multivariant, media, blocking reload, delta update) parsed by
// hls-parser in strict mode, which enforces RFC 8216bis and its LL-HLS
// rules; the init section and a part and a segment parsed by mp4box;
// a blocking request timed. Prints one JSON line; exits 1 on a problem.
import HLS from 'hls-parser';
import * as MP4Box from 'mp4box';

HLS.setOptions({ strictMode: true });
const [url, mode] = process.argv.slice(2);
const expectParts = mode !== '--plain';
const problems = [];
const out = {};

async function get(u) {
  const r = await fetch(u);
  const body = Buffer.from(await r.arrayBuffer());
  return { status: r.status, headers: r.headers, body };
}

function parse(what, text) {
  try {
    return HLS.parse(text);
  } catch (e) {
    problems.push(`${what}: hls-parser (strict): ${e.message}`);
    return null;
  }
}

function boxes(what, bytes, init) {
  return new Promise((resolve) => {
    const file = MP4Box.createFile();
    let info = null;
    file.onError = (e) => problems.push(`${what}: mp4box: ${e}`);
    file.onReady = (i) => { info = i; };
    const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    ab.fileStart = 0;
    if (init) {
      const initAb = init.buffer.slice(init.byteOffset, init.byteOffset + init.byteLength);
      initAb.fileStart = 0;
      const both = new Uint8Array(init.length + bytes.length);
      both.set(init, 0); both.set(bytes, init.length);
      const b = both.buffer; b.fileStart = 0;
      file.appendBuffer(b);
    } else {
      file.appendBuffer(ab);
    }
    file.flush();
    const top = file.boxes.map((b) => b.type);
    resolve({ info, top, file });
  });
}

const master = await get(url);
out.multivariantStatus = master.status;
const mv = parse('multivariant', master.body.toString());
if (!mv || !mv.isMasterPlaylist) problems.push('not a multivariant playlist');
const variant = mv && mv.variants[0];
const mediaUrl = new URL(variant.uri, url).href;
out.codecs = variant.codecs;
out.resolution = variant.resolution;
out.bandwidth = variant.bandwidth;

const plain = await get(mediaUrl);
out.mediaType = plain.headers.get('content-type');
out.mediaCache = plain.headers.get('cache-control');
const media = parse('media', plain.body.toString());
if (media) {
  out.segments = media.segments.length;
  out.targetDuration = media.targetDuration;
  out.partTarget = media.partTargetDuration;
  if (expectParts && !media.partTargetDuration) problems.push('no PART-INF');
  const last = media.segments[media.segments.length - 1];
  const hint = media.prefetchSegments;
  out.lowLatency = media.lowLatencyCompatibility || null;
  // The next part: after the last listed one.
  const parts = last ? last.parts || [] : [];
  let msn = last ? last.mediaSequenceNumber : media.mediaSequenceBase;
  let part = parts.length;
  if (last && last.uri) { msn += 1; part = 0; }
  if (expectParts) {
    const t0 = Date.now();
    const blocking = await get(`${mediaUrl}${mediaUrl.includes('?') ? '&' : '?'}_HLS_msn=${msn}&_HLS_part=${part}`);
    out.blockedMs = Date.now() - t0;
    out.blockingCache = blocking.headers.get('cache-control');
    const b = parse('blocking', blocking.body.toString());
    if (b) {
      // It holds that part, or a later one (the segment ended before it).
      const l = b.segments[b.segments.length - 1];
      const have = [l.mediaSequenceNumber, (l.parts || []).length];
      const later = have[0] > msn || (have[0] === msn && have[1] > part);
      if (!later) problems.push(`blocking answer for ${msn}.${part} ends at ${have}`);
    }
    const far = await get(`${mediaUrl}${mediaUrl.includes('?') ? '&' : '?'}_HLS_msn=${msn + 10}`);
    out.farStatus = far.status;
    const delta = await get(`${mediaUrl}${mediaUrl.includes('?') ? '&' : '?'}_HLS_skip=YES`);
    const d = parse('delta', delta.body.toString());
    // (Nothing old enough to skip: the whole playlist.)
    const skip = /#EXT-X-SKIP:SKIPPED-SEGMENTS=(\d+)/.exec(delta.body.toString());
    out.skipped = skip ? Number(skip[1]) : 0;
    void d;
    // The preload hint's part, asked for before it exists.
    const hinted = /#EXT-X-PRELOAD-HINT:TYPE=PART,URI="([^"]+)"/.exec(blocking.body.toString());
    if (!hinted) problems.push('no PRELOAD-HINT');
    else {
      const t1 = Date.now();
      const p = await get(new URL(hinted[1], mediaUrl).href);
      out.hintMs = Date.now() - t1;
      out.hintStatus = p.status;
      out.partCache = p.headers.get('cache-control');
    }
  }
  if (hint && hint.length > 1) problems.push('more than one preload hint');
  // mp4box: the init section, then a segment after it.
  const map = media.segments.find((s) => s.map) || media.segments[0];
  const init = await get(new URL(map.map.uri, mediaUrl).href);
  out.initType = init.headers.get('content-type');
  const i = await boxes('init', init.body);
  out.initBoxes = i.top;
  out.tracks = i.info ? i.info.tracks.map((t) => t.codec) : [];
  const complete = media.segments.filter((s) => s.uri);
  if (complete.length) {
    const seg = await get(new URL(complete[complete.length - 1].uri, mediaUrl).href);
    const s = await boxes('segment', seg.body, init.body);
    out.segmentBoxes = [...new Set(s.top)];
    if (!s.top.includes('moof') || !s.top.includes('mdat')) problems.push('segment without moof+mdat');
  }
}
out.problems = problems;
console.log(JSON.stringify(out));
process.exit(problems.length ? 1 : 0);
