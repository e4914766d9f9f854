// The stream's FLV tags as RTMP messages for a player, written from where
// they are: each tag's body (the bytes after its 11-byte header, without
// its PreviousTagSize) is one message on the player's stream, behind a
// chunk header of the player's own (its time) and cut into chunks of the
// session's size with a continuation header between them. A player costs
// its headers and nothing per byte: the bodies are the shared ones.
//
// No sockets here: the pieces are spans for a gather write.
#ifndef FLVPACK_TOOLS_SERVE_RTMP_FRAMING_H
#define FLVPACK_TOOLS_SERVE_RTMP_FRAMING_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "rtmp/rtmp_chunk.h"

namespace flvtool {

struct RtmpSpan {
    const uint8_t* data;
    size_t size;
};

// The chunk headers of one message, which must stay until it is written.
struct RtmpHeads {
    std::array<uint8_t, kMaxChunkHeader> first{};
    std::array<uint8_t, kMaxContinuationHeader> more{};
};

// The spans one message of `bodySize` bytes takes at `chunkSize`.
size_t RtmpSpans(size_t bodySize, uint32_t chunkSize);

// One FLV tag (TagType 8, 9 or 18) at `ms` on the player's timeline as an
// RTMP message on message stream `streamId`: its spans go to `out`, which
// has room for RtmpSpans of its body; the count.
size_t FrameTag(const uint8_t* tag, size_t tagSize, uint32_t ms, uint32_t streamId,
                uint32_t chunkSize, RtmpHeads& heads, RtmpSpan* out);

}  // namespace flvtool

#endif
