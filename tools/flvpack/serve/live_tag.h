// What a live stream hands to its viewers: each piece of the FLV stream
// held once, reference-counted, shared by every viewer that sends it.
#ifndef FLVPACK_TOOLS_SERVE_LIVE_TAG_H
#define FLVPACK_TOOLS_SERVE_LIVE_TAG_H

#include <cstdint>
#include <memory>
#include <vector>

#include "tag_writer.h"

namespace flvtool {

struct LiveTag {
    using Kind = TagSink::Kind;
    Kind kind = Kind::Video;
    bool keyFrame = false;
    uint32_t ms = 0;   // the tag's time on the stream's timeline
    uint64_t seq = 0;  // its place in the stream, counting from 1
    // Header: the whole stream header, sent as it is. Otherwise the
    // library's tag: the 11-byte tag header (which each viewer rewrites in
    // a copy of its own, with its own time), the body and PreviousTagSize.
    std::vector<uint8_t> bytes;

    bool media() const { return kind == Kind::Video || kind == Kind::Audio; }
};

using TagPtr = std::shared_ptr<const LiveTag>;

// How much a viewer may fall behind before it is cut back to a key frame,
// and how long it may stall before it is closed.
struct ViewerLimits {
    uint32_t maxDelayMs = 2000;
    size_t maxQueueBytes = 4u << 20;
    uint32_t stallMs = 20000;
};

}  // namespace flvtool

#endif
