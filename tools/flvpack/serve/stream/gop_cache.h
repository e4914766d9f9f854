// What a viewer joining a live stream gets at once, and the order in which
// the stream's tags go out.
//
// A joining viewer gets the stream header (metadata and sequence headers)
// and then the cached GOP: the latest key frame and everything after it,
// as it came. A change of parameter sets is a cut: the writer gives its
// new sequence header at once, but it is held until the next key frame and
// goes out right before it, so that no frame of the old parameters follows
// it; from that key frame on, the cache, and the header a later viewer
// gets, start again. An audio-only stream has no GOP: every frame is a
// cut, and a viewer starts with the next one.
//
// Not thread-safe: the stream holds its lock around it.
#ifndef FLVPACK_TOOLS_SERVE_GOP_CACHE_H
#define FLVPACK_TOOLS_SERVE_GOP_CACHE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "serve/stream/live_tag.h"

namespace flvtool {

class GopCache {
public:
    GopCache(size_t maxBytes, size_t maxTags) : maxBytes_(maxBytes), maxTags_(maxTags) {}

    // Whether the stream has video, before its first tag.
    void SetVideo(bool hasVideo) { hasVideo_ = hasVideo; }

    struct Taken {
        bool cut = false;  // the cache starts again at this tag
        // Sequence headers held back went out before it (the first of
        // `out`): the parameters changed, and a later viewer needs a new
        // stream header (SetHeader).
        size_t released = 0;
        // The GOP outgrew the cache, which held this many tags and bytes:
        // viewers joining now see the picture from the next key frame.
        bool overflowed = false;
        size_t heldTags = 0, heldBytes = 0;
    };
    // A tag as the writer gave it. `out` gets the tags that go out now, in
    // order, each numbered (LiveTag::seq): none for a sequence header held
    // back, the released sequence headers and then the tag at a cut.
    Taken Take(const std::shared_ptr<LiveTag>& tag, std::vector<std::shared_ptr<LiveTag>>& out);
    void SetHeader(TagPtr header) { header_ = std::move(header); }

    const TagPtr& header() const { return header_; }  // null before the source's header
    const std::vector<TagPtr>& gop() const { return gop_; }
    uint64_t seq() const { return seq_; }  // the latest tag's number
    bool hasVideo() const { return hasVideo_; }

private:
    void Cache(const TagPtr& tag, Taken& taken);

    const size_t maxBytes_, maxTags_;
    bool hasVideo_ = false;
    std::vector<std::shared_ptr<LiveTag>> pending_;  // sequence headers held back
    TagPtr header_;
    std::vector<TagPtr> gop_;
    size_t gopBytes_ = 0;
    bool full_ = false;  // the latest GOP outgrew the cache
    uint64_t seq_ = 0;
};

}  // namespace flvtool

#endif
