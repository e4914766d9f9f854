#include "serve/framing/rtmp_framing.h"

#include <algorithm>

namespace flvtool {
namespace {

constexpr size_t kTagHeader = 11;
constexpr size_t kBackPointer = 4;  // PreviousTagSize

// The chunk stream of each kind of message, as publishers use them.
uint8_t ChunkStreamOf(uint8_t type) {
    switch (type) {
        case kRtmpAudio:
            return 4;
        case kRtmpVideo:
            return 6;
        default:
            return 5;  // data: onMetaData
    }
}

}  // namespace

size_t RtmpSpans(size_t bodySize, uint32_t chunkSize) {
    const size_t chunks = bodySize == 0 ? 1 : (bodySize + chunkSize - 1) / chunkSize;
    return 1 + chunks + (chunks - 1);  // the header, the chunks, a continuation before each but one
}

size_t FrameTag(const uint8_t* tag, size_t tagSize, uint32_t ms, uint32_t streamId,
                uint32_t chunkSize, RtmpHeads& heads, RtmpSpan* out) {
    const uint8_t type = tag[0] & 0x1F;  // TagType (the filter bit aside)
    const size_t size = std::min<size_t>(uint32_t{tag[1]} << 16 | uint32_t{tag[2]} << 8 | tag[3],
                                         tagSize - kTagHeader - kBackPointer);
    const uint8_t csid = ChunkStreamOf(type);
    const uint8_t* body = tag + kTagHeader;
    size_t n = 0;
    out[n++] = {heads.first.data(), WriteChunkHeader(heads.first.data(), csid, type, ms, streamId,
                                                     static_cast<uint32_t>(size))};
    const size_t more = WriteContinuationHeader(heads.more.data(), csid, ms);
    for (size_t at = 0;;) {
        const size_t piece = std::min<size_t>(chunkSize, size - at);
        out[n++] = {body + at, piece};
        at += piece;
        if (at >= size) break;
        out[n++] = {heads.more.data(), more};
    }
    return n;
}

}  // namespace flvtool
