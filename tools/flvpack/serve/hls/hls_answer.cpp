/*
 * Turns one parsed HLS request and the segmenter's present state into an HlsAnswer, without
 * waiting itself. The switch on the resource ends in one of three ways: an error text, a hold, or
 * a body with its type, caching and ETag. A hold asks the caller to try again later, and setting
 * waited on a later call rules out another one, so a request ends with what there is or an error.
 * Playlists are rendered as text, through the cache when one is given; media is handed over as the
 * segmenter's byte blocks.
 */
#include "serve/hls/hls_answer.h"

#include "serve/hls/hls_playlist.h"

namespace flvtool {
namespace {

const char kPlaylistType[] = "application/vnd.apple.mpegurl";
const char kImmutable[] = "public, max-age=31536000, immutable";
const char kNoStore[] = "no-store";

HlsAnswer Error(int status, std::string why) {
    HlsAnswer a;
    a.status = status;
    a.type = "text/plain";
    a.cacheControl = kNoStore;
    a.text = std::make_shared<const std::string>(std::move(why));
    return a;
}

HlsAnswer Hold() {
    HlsAnswer a;
    a.hold = true;
    return a;
}

// The ETag carries the session and the resource's number, so callers must pass only bytes that are
// final: the answer is marked immutable for a year.
HlsAnswer Media(std::vector<HlsBytes> bytes, std::string etag) {
    HlsAnswer a;
    a.type = "video/mp4";
    a.cacheControl = kImmutable;
    a.etag = "\"" + etag + "\"";
    a.bytes = std::move(bytes);
    return a;
}

}  // namespace

HlsAnswer AnswerHls(const HlsSegmenter& hls, const std::string& session, const HlsTarget& target,
                    const HlsReload& reload, const std::string& query, const std::string& mediaUri,
                    bool waited, HlsRenderCache* cache) {
    const HlsPosition next = hls.Next();
    switch (target.resource) {
        case HlsResource::None:
            return Error(404, "no such HLS resource\n");
        case HlsResource::Multivariant:
        case HlsResource::Media: {
            if (!hls.Playable()) {
                // An ended stream will get no first part, so holding would only delay the 503.
                if (!waited && !hls.ended()) return Hold();
                return Error(503, "the stream has no HLS part yet\n");
            }
            const bool media = target.resource == HlsResource::Media;
            if (media && reload.bad) return Error(400, "bad _HLS_msn, _HLS_part or _HLS_skip\n");
            if (media && reload.blocking) {
                // With next.msn at 10, a request for 12 may still be held while 13 gets 400; with
                // the front segment at 5, a request for 4 gets 400.
                const auto& segments = hls.segments();
                // Further ahead than the segment after next, or older than
                // the window: no such part will come.
                if (reload.msn > next.msn + 2 ||
                    (!segments.empty() && reload.msn < segments.front().msn)) {
                    return Error(400, "_HLS_msn is outside the playlist\n");
                }
                if (!hls.Reached(reload.msn, reload.part) && !hls.ended() && !waited) return Hold();
            }
            HlsAnswer a;
            a.type = kPlaylistType;
            // Called only when the cache has no text for this version and key, so a hit costs no
            // rendering.
            auto make = [&] {
                return media ? MediaPlaylist(hls, query, reload.skip)
                             : MultivariantPlaylist(hls, mediaUri);
            };
            // (One session: one query, one media URI.)
            const std::string key = media ? (reload.skip ? "ms" : "m") : "v";
            a.text = cache != nullptr ? cache->Get(hls.version(), key, make)
                                      : std::make_shared<const std::string>(make());
            if (!media) {
                a.cacheControl = "no-cache";
            } else if (reload.blocking) {
                a.cacheControl = "public, max-age=" + std::to_string(hls.targetDurationS());
            } else {
                a.cacheControl = "public, max-age=1";
            }
            // For session abc with the next part 7.2, a media playlist with skip gets "abc-7.2ms",
            // and "abc-7.2mse" once the stream has ended: the same position gives a different tag
            // after the end.
            a.etag = "\"" + session + "-" + std::to_string(next.msn) + "." +
                     std::to_string(next.part) + (media ? "m" : "v") + (reload.skip ? "s" : "") +
                     (hls.ended() ? "e" : "") + "\"";
            return a;
        }
        case HlsResource::Init: {
            HlsBytes init = hls.Init(static_cast<uint32_t>(target.number));
            if (!init) return Error(404, "no such init section\n");
            return Media({init}, session + "-i" + std::to_string(target.number));
        }
        case HlsResource::Segment: {
            const HlsSegment* s = hls.Find(target.number);
            // A segment still growing is refused, as its partial bytes would be cached as the
            // whole.
            if (s == nullptr || !s->complete) return Error(404, "no such segment\n");
            std::vector<HlsBytes> parts;
            for (const HlsPart& p : s->parts) parts.push_back(p.bytes);
            return Media(std::move(parts), session + "-s" + std::to_string(target.number));
        }
        case HlsResource::Part: {
            const HlsSegment* s = hls.Find(target.number);
            // Parts are served even while their segment is incomplete.
            if (s != nullptr && target.part < s->parts.size()) {
                return Media({s->parts[target.part].bytes}, session + "-p" +
                                                                std::to_string(target.number) +
                                                                "." + std::to_string(target.part));
            }
            // The preload hint's part: it comes with the next.
            if (target.number == next.msn && target.part == next.part && !hls.ended() && !waited) {
                return Hold();
            }
            return Error(404, "no such part\n");
        }
    }
    // Each case above returns, so this is reached only by a value outside the enumeration.
    return Error(404, "no such HLS resource\n");
}

}  // namespace flvtool
