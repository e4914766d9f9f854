// The host's view of FLV framing: finding the tags of a stream header by
// walking it, whatever the length of onMetaData, and rewriting tag times.
#include "output/flv_stream.h"

#include <gtest/gtest.h>

#include "flvpack.h"
#include "test_support.h"

using flvtest::Bytes;
using flvtest::Hex;
using flvtest::ToHex;
using namespace flvtool;

namespace {

const Bytes kSps = Hex("67 42 C0 1E 95 A0 50");
const Bytes kPps = Hex("68 CE 3C 80");
// A whole audio tag body, starting with the same 0xAF that LibraryHeader passes as the audio
// flags, so it can be compared with Body directly.
const Bytes kAac = Hex("AF 00 12 10");

// Returns a copy made while the manager is still alive, so the result does not depend on who owns
// the header's memory. The static kNone stands for an absent track and outlives info.
Bytes LibraryHeader(bool video, bool audio) {
    static const Bytes kNone;
    flvtest::Manager m;
    // (Describe keeps pointers into its arguments: no temporaries here.)
    const StreamInfo info = flvtest::Describe(video ? kSps : kNone, video ? kPps : kNone,
                                              audio ? kAac : kNone, 0xAF, 320, 240, 500);
    const uint8_t* header = nullptr;
    int32_t length = 0;
    m->BuildHeader(&info, &header, &length);
    return Bytes(header, header + length);
}

// The tag's body, after its 11-byte header and before its PreviousTagSize.
std::string Body(const FlvTagSpan& tag) {
    // A span's size takes in the trailing PreviousTagSize, hence the 4: the audio tag is 11 + 4 +
    // 4 = 19 bytes, with a body of 4.
    return ToHex(tag.data + kFlvTagHeaderSize, tag.size - kFlvTagHeaderSize - 4);
}

TEST(SplitStreamHeader, FindsEachTagThatTheStreamHas) {
    struct Case {
        bool video, audio;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        const Bytes header = LibraryHeader(c.video, c.audio);
        StreamHeaderParts parts;
        std::string error;
        ASSERT_TRUE(SplitStreamHeader(header.data(), header.size(), parts, error)) << error;
        // The 9-byte FLV header and the 4 bytes of PreviousTagSize0 after it.
        EXPECT_EQ(parts.fileHeader.size, 13u);
        ASSERT_TRUE(parts.metadata);
        EXPECT_EQ(parts.metadata.data[0], kFlvTagScript);
        EXPECT_EQ(bool(parts.avcSequenceHeader), c.video);
        EXPECT_EQ(bool(parts.audioSequenceHeader), c.audio);
        if (c.video) {
            // 17 00 000000, then the configuration record with SPS and PPS.
            EXPECT_EQ(Body(parts.avcSequenceHeader).substr(0, 14), "17 00 00 00 00");
            EXPECT_NE(Body(parts.avcSequenceHeader).find(ToHex(kSps)), std::string::npos);
        }
        if (c.audio) {
            EXPECT_EQ(Body(parts.audioSequenceHeader), ToHex(kAac));
        }
        // An absent tag adds 0, so an equal sum means that no byte was left out or counted twice.
        const size_t sum = parts.fileHeader.size + parts.metadata.size +
                           parts.avcSequenceHeader.size + parts.audioSequenceHeader.size;
        EXPECT_EQ(sum, header.size());
    }
}

// A longer onMetaData moves the sequence headers: they are found all the
// same (a fixed offset would cut the wrong bytes).
TEST(SplitStreamHeader, OnMetaDataOfAnyLength) {
    Bytes header = LibraryHeader(true, true);
    const size_t script = 13;
    // DataSize is three bytes, high byte first, after the tag's type byte.
    const uint32_t dataSize =
        uint32_t{header[script + 1]} << 16 | uint32_t{header[script + 2]} << 8 | header[script + 3];
    const uint32_t grown = dataSize + 37;
    // The filler goes in ahead of the last three body bytes, so the body still ends as it did.
    header.insert(header.begin() + static_cast<long>(script + 11 + dataSize - 3), 37, 0x20);
    header[script + 1] = static_cast<uint8_t>(grown >> 16);
    header[script + 2] = static_cast<uint8_t>(grown >> 8);
    header[script + 3] = static_cast<uint8_t>(grown);
    // Framing holds only if both sizes grow together. A DataSize of 200 would become 237, putting
    // PreviousTagSize at 13 + 11 + 237 = 261 with the value 248. Only its low two bytes are
    // rewritten, which is enough while the sum stays below 65536.
    const size_t previous = script + 11 + grown;
    header[previous + 2] = static_cast<uint8_t>((grown + 11) >> 8);
    header[previous + 3] = static_cast<uint8_t>(grown + 11);

    StreamHeaderParts parts;
    std::string error;
    ASSERT_TRUE(SplitStreamHeader(header.data(), header.size(), parts, error)) << error;
    EXPECT_EQ(parts.avcSequenceHeader.data, header.data() + 13 + 11 + grown + 4);
    EXPECT_EQ(Body(parts.audioSequenceHeader), ToHex(kAac));
}

TEST(SplitStreamHeader, BrokenFramingIsAnError) {
    const Bytes good = LibraryHeader(true, false);
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
    };
    // Each case spoils one byte of a good header. DataOffset and the sizes are stored high byte
    // first, so the offsets point at their lowest bytes.
    const Case kCases[] = {
        {"signature", 0, 'G'},
        {"DataOffset", 8, 10},
        {"PreviousTagSize0", 12, 1},
        {"DataSize", 13 + 3, 0xFF},
        {"PreviousTagSize", good.size() - 1, 0},
    };
    for (const Case& c : kCases) {
        Bytes header = good;
        header[c.at] = c.value;
        StreamHeaderParts parts;
        std::string error;
        EXPECT_FALSE(SplitStreamHeader(header.data(), header.size(), parts, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    StreamHeaderParts parts;
    std::string error;
    EXPECT_FALSE(SplitStreamHeader(good.data(), good.size() - 1, parts, error)) << "truncated";
    // Repeats everything after the 13-byte file header: each tag is still well framed, but the
    // metadata and the AVC header now occur twice.
    Bytes twice = good;
    twice.insert(twice.end(), good.begin() + 13, good.end());
    EXPECT_FALSE(SplitStreamHeader(twice.data(), twice.size(), parts, error)) << "two of a tag";
}

TEST(TagTime, Si32AcrossTimestampAndExtended) {
    struct Case {
        uint32_t ms;
        const char* bytes;  // tag bytes 4-7
    };
    // The low 24 bits come first and the top 8 follow them: 0x89ABCDEF is stored as AB CD EF, then
    // 89.
    const Case kCases[] = {
        {0, "00 00 00 00"},          {0x123456, "12 34 56 00"},   {0x01000000, "00 00 00 01"},
        {0xFFFFFFFF, "FF FF FF FF"}, {0x89ABCDEF, "AB CD EF 89"},
    };
    for (const Case& c : kCases) {
        // The 0xEE filler shows a write outside bytes 4 to 7: its neighbours, bytes 3 and 8, must
        // keep it.
        Bytes tag(15, 0xEE);
        SetTagTime(tag.data(), c.ms);
        EXPECT_EQ(ToHex(tag.data() + 4, 4), c.bytes);
        EXPECT_EQ(TagTime(tag.data()), c.ms);
        EXPECT_EQ(tag[3], 0xEE);
        EXPECT_EQ(tag[8], 0xEE);
    }
}

TEST(SetTypeFlags, TracksThatExist) {
    Bytes h = Hex("46 4C 56 01 05 00 00 00 09");
    // The first flag sets 0x04 for audio and the second 0x01 for video. The old bits are replaced,
    // not added to: 0x05 becomes 0x01, and 0x01 then becomes 0x04.
    SetTypeFlags(h.data(), false, true);
    EXPECT_EQ(h[4], 0x01);
    SetTypeFlags(h.data(), true, false);
    EXPECT_EQ(h[4], 0x04);
    SetTypeFlags(h.data(), true, true);
    EXPECT_EQ(h[4], 0x05);
}

}  // namespace
