// What a live stream hands to its viewers: each piece of the FLV stream
// held once, reference-counted, shared by every viewer that sends it.
#ifndef FLVPACK_TOOLS_SERVE_LIVE_TAG_H
#define FLVPACK_TOOLS_SERVE_LIVE_TAG_H

#include <cstdint>
#include <memory>
#include <vector>

#include "output/tag_writer.h"

namespace flvtool {

struct LiveTag {
    using Kind = TagSink::Kind;
    Kind kind = Kind::Video;
    bool keyFrame = false;
    uint32_t ms = 0;  // the tag's time on the stream's timeline
    // The same less the real gaps that sources which stopped and came back
    // left in the timeline: how far a viewer is behind is measured on it,
    // so that a gap is not taken for a viewer's delay.
    uint32_t flowMs = 0;
    uint64_t seq = 0;  // its place in the stream, counting from 1
    // Header: the whole stream header, sent as it is. Otherwise the
    // library's tag: the 11-byte tag header (which each viewer rewrites in
    // a copy of its own, with its own time), the body and PreviousTagSize.
    std::vector<uint8_t> bytes;

    bool media() const { return kind == Kind::Video || kind == Kind::Audio; }
};

using TagPtr = std::shared_ptr<const LiveTag>;

// Milliseconds from `earlier` to `later` on the stream's 32-bit timeline
// (FLV times wrap after 49 days).
inline int64_t MsBetween(uint32_t later, uint32_t earlier) {
    return static_cast<int32_t>(later - earlier);
}

}  // namespace flvtool

#endif
