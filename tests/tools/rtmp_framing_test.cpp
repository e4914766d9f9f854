// FLV tags as a player's RTMP messages: what a client's chunk reader makes
// of the spans, for bodies within a chunk, over several, on a chunk
// boundary, and at times that need the extended timestamp.
#include "serve/framing/rtmp_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvtool {
namespace {

// An FLV tag of `type` with a body of `size` bytes (0, 1, 2, ...).
std::vector<uint8_t> Tag(uint8_t type, size_t size) {
    std::vector<uint8_t> t = {type,
                              static_cast<uint8_t>(size >> 16),
                              static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size),
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
    for (size_t i = 0; i < size; ++i) t.push_back(static_cast<uint8_t>(i * 7));
    t.insert(t.end(), {0, 0, 0, static_cast<uint8_t>(size + 11)});
    return t;
}

TEST(RtmpFraming, WhatAPlayerReads) {
    struct Case {
        std::string name;
        uint8_t type;
        size_t size;
        uint32_t ms, chunk;
        size_t spans;
    };
    const std::vector<Case> cases = {
        {"a frame within a chunk", 9, 100, 40, 60000, 2},
        {"a key frame over three chunks", 9, 150000, 1000, 60000, 6},
        {"exactly two chunks", 8, 120000, 7, 60000, 4},
        {"an empty body", 8, 0, 0, 60000, 2},
        {"the extended timestamp, repeated in each continuation", 9, 300, 0x1234567, 128, 6},
        {"metadata", 18, 500, 0, 128, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> tag = Tag(c.type, c.size);
        ASSERT_EQ(RtmpSpans(c.size, c.chunk), c.spans);
        RtmpHeads heads;
        std::vector<RtmpSpan> spans(c.spans);
        ASSERT_EQ(FrameTag(tag.data(), tag.size(), c.ms, 1, c.chunk, heads, spans.data()), c.spans);
        // The client has been told the chunk size.
        std::vector<uint8_t> wire;
        ChunkWriter control;
        const uint8_t size[4] = {static_cast<uint8_t>(c.chunk >> 24),
                                 static_cast<uint8_t>(c.chunk >> 16),
                                 static_cast<uint8_t>(c.chunk >> 8), static_cast<uint8_t>(c.chunk)};
        control.Write(2, kRtmpSetChunkSize, 0, 0, size, 4, wire);
        for (const RtmpSpan& s : spans) wire.insert(wire.end(), s.data, s.data + s.size);
        ChunkReader reader;
        std::vector<RtmpMessage> messages;
        std::string error;
        ASSERT_TRUE(reader.Feed(wire.data(), wire.size(), messages, error)) << error;
        ASSERT_EQ(messages.size(), 2u);
        const RtmpMessage& m = messages[1];
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.timestamp, c.ms);
        EXPECT_EQ(m.streamId, 1u);
        EXPECT_EQ(m.payload, std::vector<uint8_t>(tag.begin() + 11, tag.end() - 4));
    }
}

}  // namespace
}  // namespace flvtool
