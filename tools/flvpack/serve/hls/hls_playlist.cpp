#include "serve/hls/hls_playlist.h"

#include <cstdio>
#include <ctime>

namespace flvtool {
namespace {

// Milliseconds as decimal seconds, "1.234".
std::string Seconds(uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03u", static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned>(ms % 1000));
    return text;
}

// ISO 8601 in UTC with milliseconds, as EXT-X-PROGRAM-DATE-TIME has it.
std::string DateTime(int64_t unixMs) {
    const time_t seconds = static_cast<time_t>(unixMs / 1000);
    struct tm t;
    gmtime_r(&seconds, &t);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(unixMs % 1000));
    return text;
}

std::string PartUri(uint64_t msn, uint32_t part, const std::string& query) {
    return "part" + std::to_string(msn) + "." + std::to_string(part) + ".m4s" + query;
}

// Parts are listed for the segments that end within this many target
// durations of the playlist's end; older ones are gone from it.
constexpr uint32_t kPartsKeptTargets = 3;
// Delta updates may skip what lies further back than this many.
constexpr uint32_t kSkipTargets = 6;
// LL-HLS players stay this many part targets behind the live edge.
constexpr uint32_t kPartHoldBackParts = 3;

}  // namespace

uint32_t PartHoldBackMs(const HlsSegmenter& hls) { return kPartHoldBackParts * hls.partTargetMs(); }

uint32_t CanSkipUntilMs(const HlsSegmenter& hls) {
    return kSkipTargets * hls.targetDurationS() * 1000;
}

std::string MediaPlaylist(const HlsSegmenter& hls, const std::string& query, bool skip) {
    const bool parts = hls.settings().partMs > 0 && hls.partTargetMs() > 0;
    const auto& segments = hls.segments();
    std::string out = "#EXTM3U\n";
    out += parts ? "#EXT-X-VERSION:9\n" : "#EXT-X-VERSION:6\n";
    out += "#EXT-X-TARGETDURATION:" + std::to_string(hls.targetDurationS()) + "\n";
    if (parts) {
        out += "#EXT-X-PART-INF:PART-TARGET=" + Seconds(hls.partTargetMs()) + "\n";
        out += "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=" +
               Seconds(PartHoldBackMs(hls)) + ",CAN-SKIP-UNTIL=" + Seconds(CanSkipUntilMs(hls)) +
               "\n";
    }
    out += "#EXT-X-MEDIA-SEQUENCE:" +
           std::to_string(segments.empty() ? hls.Next().msn : segments.front().msn) + "\n";
    if (hls.discontinuitySequence() > 0) {
        out +=
            "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(hls.discontinuitySequence()) + "\n";
    }
    out += "#EXT-X-INDEPENDENT-SEGMENTS\n";

    // Where each segment starts, counted back from the playlist's end.
    uint64_t total = 0;
    for (const HlsSegment& s : segments) total += s.durationMs;
    size_t skipped = 0;
    if (skip && parts) {
        uint64_t start = 0;
        for (const HlsSegment& s : segments) {
            if (!s.complete || total - (start + s.durationMs) < CanSkipUntilMs(hls)) break;
            start += s.durationMs;
            ++skipped;
        }
        // Nothing old enough to skip: the whole playlist is the answer.
        if (skipped > 0) out += "#EXT-X-SKIP:SKIPPED-SEGMENTS=" + std::to_string(skipped) + "\n";
    }
    // The segments that list their parts: those that end within three
    // target durations of the end, and no more than the last three,
    // counting the one the preload hint's part begins (as validators
    // count). An open segment without a part yet is not listed.
    size_t listed = segments.size();
    if (!segments.empty() && segments.back().parts.empty()) --listed;
    const size_t counted =
        listed + (!hls.ended() && (segments.empty() || segments.back().complete ||
                                   segments.back().parts.empty())
                      ? 1
                      : 0);
    const size_t partsFrom = counted > kPartsKeptTargets ? counted - kPartsKeptTargets : 0;
    uint64_t start = 0;
    bool mapped = false;
    uint32_t init = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const HlsSegment& s = segments[i];
        const uint64_t end = start + s.durationMs;
        if (i < skipped || i >= listed) {
            start = end;
            continue;
        }
        if (s.discontinuity && mapped) out += "#EXT-X-DISCONTINUITY\n";
        if (!mapped || s.init != init) {
            out += "#EXT-X-MAP:URI=\"init" + std::to_string(s.init) + ".mp4" + query + "\"\n";
            mapped = true;
            init = s.init;
        }
        out += "#EXT-X-PROGRAM-DATE-TIME:" + DateTime(s.wallMs) + "\n";
        if (parts && i >= partsFrom &&
            total - start <= uint64_t{kPartsKeptTargets} * hls.targetDurationS() * 1000) {
            for (size_t p = 0; p < s.parts.size(); ++p) {
                out += "#EXT-X-PART:DURATION=" + Seconds(s.parts[p].durationMs) + ",URI=\"" +
                       PartUri(s.msn, static_cast<uint32_t>(p), query) + "\"" +
                       (s.parts[p].independent ? ",INDEPENDENT=YES" : "") + "\n";
            }
        }
        if (s.complete) {
            out += "#EXTINF:" + Seconds(s.durationMs) + ",\nseg" + std::to_string(s.msn) + ".m4s" +
                   query + "\n";
        }
        start = end;
    }
    if (hls.ended()) {
        out += "#EXT-X-ENDLIST\n";
    } else if (parts) {
        const HlsPosition next = hls.Next();
        out +=
            "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"" + PartUri(next.msn, next.part, query) + "\"\n";
    }
    return out;
}

std::string MultivariantPlaylist(const HlsSegmenter& hls, const std::string& mediaUri) {
    const HlsTracks& tracks = hls.tracks();
    std::string codecs = tracks.video ? tracks.videoCodec : "";
    if (tracks.audio) codecs += (codecs.empty() ? "" : ",") + tracks.audioCodec;
    uint64_t bandwidth = hls.peakBitsPerSecond();
    if (bandwidth == 0) bandwidth = 1000000;  // not measured yet
    std::string out = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    out +=
        "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) + ",CODECS=\"" + codecs + "\"";
    if (tracks.video) {
        out += ",RESOLUTION=" + std::to_string(tracks.video->width) + "x" +
               std::to_string(tracks.video->height);
    }
    out += "\n" + mediaUri + "\n";
    return out;
}

}  // namespace flvtool
