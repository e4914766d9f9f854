// Enhanced FLV and RTMP (HEVC, AV1, VP9, Opus) through FFmpeg 8.1's own
// libraries, from node-av: Debian 12's FFmpeg 5.1 can neither write nor
// read them.
//
//   node enhanced.mjs publish IN.mkv URL [SECONDS]   copies IN (Matroska) to
//        URL (rtmp://... or a file ending .flv) at its own pace, as FFmpeg's
//        FLV muxer writes it; stops after SECONDS of media when given
//   node enhanced.mjs read URL SECONDS               demuxes URL (HTTP-FLV,
//        WebSocket is not FFmpeg's, RTMP play, a file) for up to SECONDS and
//        decodes every packet; prints one JSON line:
//        {"video":"hevc","audio":"aac","width":..,"height":..,
//         "videoPackets":N,"videoFrames":N,"audioPackets":N,"audioFrames":N,
//         "firstKey":true,"errors":N,"firstMs":..,"lastMs":..,"backwards":N}
// Exits 0 when it ran; the caller judges the figures.

// node-av uses Promise.withResolvers (Node 22); Node 20 lacks it.
if (!Promise.withResolvers) {
    Promise.withResolvers = function () {
        let resolve, reject;
        const promise = new Promise((a, b) => {
            resolve = a;
            reject = b;
        });
        return { promise, resolve, reject };
    };
}

const { Demuxer, Muxer, Decoder } = await import('node-av/api');
const { avGetCodecName } = await import('node-av/lib');

const [mode, ...args] = process.argv.slice(2);

function ms(packet, stream) {
    const tb = stream.timeBase;
    return (Number(packet.dts ?? packet.pts ?? 0n) * tb.num * 1000) / tb.den;
}

async function publish(input, url, seconds) {
    const demuxer = await Demuxer.open(input);
    const flv = url.startsWith('rtmp') || url.endsWith('.flv');
    const muxer = await Muxer.open(url, { format: flv ? 'flv' : undefined, input: demuxer });
    const map = new Map();
    for (const s of [demuxer.video(), demuxer.audio()]) {
        if (s) map.set(s.index, { out: muxer.addStream(s), stream: s });
    }
    const start = Date.now();
    for await (const packet of demuxer.packets()) {
        if (!packet) break;
        const m = map.get(packet.streamIndex);
        if (!m) {
            packet.free();
            continue;
        }
        const at = ms(packet, m.stream);
        if (seconds && at > seconds * 1000) {
            packet.free();
            break;
        }
        const wait = at - (Date.now() - start);
        if (wait > 0 && url.startsWith('rtmp')) {
            await new Promise((r) => setTimeout(r, wait));
        }
        await muxer.writePacket(packet, m.out);
        packet.free();
    }
    await muxer.close();
    await demuxer.close();
}

async function read(url, seconds) {
    const result = {
        video: null,
        audio: null,
        width: 0,
        height: 0,
        videoPackets: 0,
        videoFrames: 0,
        audioPackets: 0,
        audioFrames: 0,
        firstKey: null,
        errors: 0,
        firstMs: null,
        lastMs: null,
        backwards: 0,
    };
    const deadline = Date.now() + seconds * 1000;
    const timer = setTimeout(() => {
        console.log(JSON.stringify({ ...result, timedOut: true }));
        process.exit(0);
    }, seconds * 1000 + 15000);
    const demuxer = await Demuxer.open(url, { options: { rw_timeout: '10000000' } });
    const v = demuxer.video();
    const a = demuxer.audio();
    const decoders = new Map();
    if (v) {
        result.video = avGetCodecName(v.codecpar.codecId);
        decoders.set(v.index, { d: await Decoder.create(v), s: v, video: true });
    }
    if (a) {
        result.audio = avGetCodecName(a.codecpar.codecId);
        decoders.set(a.index, { d: await Decoder.create(a), s: a, video: false });
    }
    let lastVideoMs = null;
    const count = (d, frames) => {
        for (const f of frames) {
            if (d.video) {
                ++result.videoFrames;
                result.width = f.width;
                result.height = f.height;
            } else {
                ++result.audioFrames;
            }
            f.free();
        }
    };
    for await (const packet of demuxer.packets()) {
        if (!packet) break;
        const d = decoders.get(packet.streamIndex);
        if (d) {
            if (d.video) {
                ++result.videoPackets;
                if (result.firstKey === null) result.firstKey = packet.isKeyframe;
                const at = ms(packet, d.s);
                if (result.firstMs === null) result.firstMs = at;
                if (lastVideoMs !== null && at < lastVideoMs) ++result.backwards;
                lastVideoMs = at;
                result.lastMs = at;
            } else {
                ++result.audioPackets;
            }
            try {
                count(d, await d.d.decodeAll(packet));
            } catch (e) {
                ++result.errors;
            }
        }
        packet.free();
        if (Date.now() > deadline) break;
    }
    // What the decoders still hold (reordered pictures, at the end).
    for (const d of decoders.values()) {
        try {
            count(d, await d.d.decodeAll(null));
        } catch (e) {
            ++result.errors;
        }
    }
    clearTimeout(timer);
    console.log(JSON.stringify(result));
    process.exit(0);
}

if (mode === 'publish') await publish(args[0], args[1], Number(args[2] || 0));
else if (mode === 'read') await read(args[0], Number(args[1] || 10));
else {
    console.error('usage: enhanced.mjs publish IN URL [SECONDS] | read URL SECONDS');
    process.exit(2);
}
