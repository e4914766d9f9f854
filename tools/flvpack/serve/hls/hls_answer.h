// The answer to an HLS request, from the stream's segmenter as it is now:
// a playlist, the bytes of an init section, segment or part, an error, or
// "hold": what is asked for comes with the next part (a blocking playlist
// reload, the preload hint's part, the first playlist of a stream whose
// first part is not complete yet).
//
// Caching. What a URI of a session names never changes: init sections,
// segments and parts are cacheable for as long as anyone likes. A
// blocking playlist request names its part in its query: the answer is
// cacheable for a short time under the full URI, so that a cache in front
// collapses the requests of all its players into one. The bare media
// playlist changes with every part: about a second. Errors are not
// cached (a part asked for too early must not stay missing). Pure.
#ifndef FLVPACK_TOOLS_SERVE_HLS_ANSWER_H
#define FLVPACK_TOOLS_SERVE_HLS_ANSWER_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serve/hls/hls_request.h"
#include "serve/hls/hls_segmenter.h"

namespace flvtool {

struct HlsAnswer {
    bool hold = false;
    int status = 200;
    std::string type;                         // Content-Type
    std::string cacheControl;                 // Cache-Control
    std::string etag;                         // with its quotes; none for errors
    std::shared_ptr<const std::string> text;  // a playlist, or an error's reason
    std::vector<HlsBytes> bytes;              // an init section, a segment's parts, a part
};

// The playlists made for a stream's version (HlsSegmenter::version), kept
// for every request that asks the same before the next part: thousands of
// players' blocking requests for one part are answered from one text.
class HlsRenderCache {
public:
    template <typename Make>
    std::shared_ptr<const std::string> Get(uint64_t version, const std::string& key, Make make) {
        if (version != version_) {
            entries_.clear();
            version_ = version;
        }
        for (const auto& e : entries_) {
            if (e.first == key) return e.second;
        }
        auto text = std::make_shared<const std::string>(make());
        if (entries_.size() < kEntries) entries_.emplace_back(key, text);
        return text;
    }

private:
    static constexpr size_t kEntries = 8;
    uint64_t version_ = ~uint64_t{0};
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> entries_;
};

// `cache`: where the playlists of the version are kept (none: made anew).
// `query`: what every URI of a playlist carries ("" or "?hs=..."); the
// media playlist's URI, for the multivariant playlist; `waited`: the
// request has been held as long as it may be: what there is is answered.
HlsAnswer AnswerHls(const HlsSegmenter& hls, const std::string& session, const HlsTarget& target,
                    const HlsReload& reload, const std::string& query, const std::string& mediaUri,
                    bool waited, HlsRenderCache* cache = nullptr);

}  // namespace flvtool

#endif
