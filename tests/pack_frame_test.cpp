// The media tag packer: tag bytes, time stamps, shapes and refused calls.
#include <gtest/gtest.h>

#include <cstring>

#include "alloc_hooks.h"
#include "test_support.h"

using flvtest::Bytes;
using flvtest::Hex;
using flvtest::Manager;
using flvtest::ToHex;

namespace {

constexpr int64_t kMs = 10000;  // 100 ns units per millisecond

// A video tag is 11 header bytes, 5 bytes of body start, the frame and a 4-byte trailer. For 10
// frame bytes DataSize is 15 (0F), the trailer 11 + 15 = 26 (1A) and the whole 30. The start code
// in the frame becomes 10 - 4 = 6.
TEST(PackFrame, KeyFrameWorkedExample) {
    Manager m;
    Bytes frame = Hex("00 00 00 01 65 88 84 00 33 44");
    Bytes tag(64, 0xEE);
    int32_t length = 0;
    m->PackFrame(true, true, frame.data(), 10, 0, tag.data(), &length);
    ASSERT_EQ(length, 30);
    EXPECT_EQ(ToHex(tag.data(), 30),
              "09 00 00 0F 00 00 00 00 00 00 00 17 01 00 00 00 00 00 00 06 65 88 84 00 33 44 00 "
              "00 00 1A");
    // The host's frame now carries the length prefix.
    EXPECT_EQ(ToHex(frame), "00 00 00 06 65 88 84 00 33 44");
    // Nothing past tagLength is written.
    for (size_t i = 30; i < tag.size(); ++i) ASSERT_EQ(tag[i], 0xEE) << i;
}

TEST(PackFrame, AacWorkedExample) {
    Manager m;
    // Audio is refused until a flags byte is set. The high nibble A adds a second byte, 01, so
    // DataSize is 2 + 5 = 7.
    m.SetAudioFlags(0xAF);
    m.Pack(true, true, Hex("00 00 00 01 65"), 7 * kMs);  // takes the base
    // The base set by the video frame serves audio too: 1507 - 7 = 1500 ms, stamped 05 DC.
    Bytes tag = m.Pack(false, false, Hex("01 02 03 04 05"), 7 * kMs + 1500 * kMs);
    EXPECT_EQ(ToHex(tag), "08 00 00 07 00 05 DC 00 00 00 00 AF 01 01 02 03 04 05 00 00 00 12");
}

// Frame shapes: header bytes in front of the frame, sizes.
struct ShapeCase {
    const char* name;
    bool isVideo;
    bool isKeyFrame;
    uint8_t flags;
    const char* head;  // tag bytes 0..headerLength-1 for a 3-byte frame at time 0
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class Shapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, HeaderAndSizes) {
    const ShapeCase& c = GetParam();
    Manager m;
    m.SetAudioFlags(c.flags);
    Bytes frame = c.isVideo ? Hex("00 00 00 01 AA BB CC") : Hex("AA BB CC");
    Bytes tag = m.Pack(c.isVideo, c.isKeyFrame, frame, 0);
    Bytes head = Hex(c.head);
    ASSERT_EQ(tag.size(), head.size() + frame.size() + 4);
    EXPECT_EQ(ToHex(tag.data(), head.size()), ToHex(head));
    // PreviousTagSize leaves out its own 4 bytes, so it is 16 + 7 = 23 for video. One byte holds
    // it only while the frames stay this small.
    const uint32_t prev = static_cast<uint32_t>(head.size() + frame.size());
    Bytes tail(tag.end() - 4, tag.end());
    EXPECT_EQ(ToHex(tail), ToHex(Bytes{0, 0, 0, static_cast<uint8_t>(prev)}));
}

// The audio rows differ by the flags' high nibble: A0 and AF put two bytes before the frame and
// give DataSize 2 + 3 = 5, the others one byte and 4. The last row shows that isKeyFrame has no
// effect on audio.
INSTANTIATE_TEST_SUITE_P(
    All, Shapes,
    testing::Values(
        ShapeCase{"VideoKey", true, true, 0, "09 00 00 0C 00 00 00 00 00 00 00 17 01 00 00 00"},
        ShapeCase{"VideoInter", true, false, 0, "09 00 00 0C 00 00 00 00 00 00 00 27 01 00 00 00"},
        ShapeCase{"AacA0", false, false, 0xA0, "08 00 00 05 00 00 00 00 00 00 00 A0 01"},
        ShapeCase{"AacAF", false, false, 0xAF, "08 00 00 05 00 00 00 00 00 00 00 AF 01"},
        ShapeCase{"OtherB2", false, false, 0xB2, "08 00 00 04 00 00 00 00 00 00 00 B2"},
        ShapeCase{"Mp32F", false, false, 0x2F, "08 00 00 04 00 00 00 00 00 00 00 2F"},
        ShapeCase{"KeyFlagOnAudio", false, true, 0x2F, "08 00 00 04 00 00 00 00 00 00 00 2F"}),
    [](const testing::TestParamInfo<ShapeCase>& i) { return std::string(i.param.name); });

// The shortest video frame accepted is a bare start code. Its length becomes 4 - 4 = 0, DataSize
// is 5 + 4 = 9 and the trailer 20 (14).
TEST(PackFrame, FourByteVideoFrame) {
    Manager m;
    Bytes tag = m.Pack(true, false, Hex("00 00 00 01"), 0);
    EXPECT_EQ(ToHex(tag),
              "09 00 00 09 00 00 00 00 00 00 00 27 01 00 00 00 00 00 00 00 00 00 00 14");
}

TEST(PackFrame, BodyStartIgnoresOldBufferContents) {
    Manager m;
    Bytes frame = Hex("00 00 00 01 41 9A");
    // Two of the fills are the values that the first body byte can take. A byte that was skipped,
    // or merged into what the buffer held, would come out wrong for at least one fill.
    for (int fill : {0x00, 0xFF, 0x17, 0x27}) {
        Bytes tag(frame.size() + 20, static_cast<uint8_t>(fill));
        Bytes f = frame;
        int32_t length = 0;
        m->PackFrame(true, false, f.data(), 6, 0, tag.data(), &length);
        ASSERT_EQ(length, 26);
        EXPECT_EQ(tag[11], 0x27);
        EXPECT_EQ(ToHex(tag.data() + 8, 8), "00 00 00 27 01 00 00 00");
    }
}

// Tag time bytes 4..7 for a frame `offset` units after a base of 5 s.
struct TimeCase {
    int64_t offset;
    const char* stamp;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.offset << " units: " << c.stamp; }

class TimeStamps : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeStamps, Bytes4To7) {
    Manager m;
    const int64_t base = 5000 * kMs;
    m.Pack(true, true, Hex("00 00 00 01 65"), base);
    Bytes tag = m.Pack(true, false, Hex("00 00 00 01 41"), base + GetParam().offset);
    ASSERT_EQ(tag.size(), 25u);
    EXPECT_EQ(ToHex(tag.data() + 4, 4), GetParam().stamp);
}

// A stamp holds the low 24 bits first, high byte in front, and bits 24 to 31 last. So 2^24 + 2^16
// + 1 ms, 01010001 in hex, reads 01 00 01 01. 409999 units are 40.9999 ms, cut to 40 (28).
INSTANTIATE_TEST_SUITE_P(
    All, TimeStamps,
    testing::Values(TimeCase{0, "00 00 00 00"}, TimeCase{409999, "00 00 28 00"},
                    TimeCase{1500 * kMs, "00 05 DC 00"},
                    TimeCase{(int64_t{1} << 24) * kMs, "00 00 00 01"},
                    TimeCase{((int64_t{1} << 24) + (1 << 16) + 1) * kMs, "01 00 01 01"},
                    TimeCase{(int64_t{1} << 32) * kMs, "00 00 00 00"},        // wraps
                    TimeCase{((int64_t{1} << 32) + 7) * kMs, "00 00 07 00"},  // low 32 bits
                    // Earlier than the base: FLV's time is a signed 32-bit value.
                    TimeCase{-1 * kMs, "FF FF FF FF"},
                    TimeCase{-((int64_t{1} << 24) + 5) * kMs, "FF FF FB FE"},
                    TimeCase{-9999, "00 00 00 00"},  // truncated toward zero
                    TimeCase{-10000, "FF FF FF FF"}));

TEST(PackFrame, ZeroTimestampTakesNoBase) {
    Manager m;
    Bytes a = m.Pack(true, true, Hex("00 00 00 01 65"), 0);
    // This would be stamped 40 ms if the first call had set a base of 0.
    Bytes b = m.Pack(true, false, Hex("00 00 00 01 41"), 400000);
    Bytes c = m.Pack(true, false, Hex("00 00 00 01 41"), 800000);
    EXPECT_EQ(ToHex(a.data() + 4, 4), "00 00 00 00");
    EXPECT_EQ(ToHex(b.data() + 4, 4), "00 00 00 00");  // becomes the base
    EXPECT_EQ(ToHex(c.data() + 4, 4), "00 00 28 00");  // 40 ms
}

TEST(PackFrame, ExtremeTimestampsDoNotOverflow) {
    Manager m;
    m.Pack(true, true, Hex("00 00 00 01 65"), INT64_MAX);
    // The difference of these two does not fit in int64_t, and signed overflow is undefined in
    // C++, so it can't be computed by a plain signed subtraction.
    Bytes tag = m.Pack(true, false, Hex("00 00 00 01 41"), INT64_MIN);
    ASSERT_EQ(tag.size(), 25u);  // a time, whatever it is, and no trap
}

TEST(PackFrame, ManagersAreIndependent) {
    Manager a, b;
    a.Pack(true, true, Hex("00 00 00 01 65"), 100 * kMs);
    b.Pack(true, true, Hex("00 00 00 01 65"), 900 * kMs);
    Bytes ta = a.Pack(true, false, Hex("00 00 00 01 41"), 1000 * kMs);
    Bytes tb = b.Pack(true, false, Hex("00 00 00 01 41"), 1000 * kMs);
    EXPECT_EQ(ToHex(ta.data() + 4, 4), "00 03 84 00");  // 900 ms
    EXPECT_EQ(ToHex(tb.data() + 4, 4), "00 00 64 00");  // 100 ms
}

TEST(PackFrame, AllocatesNothing) {
    Manager m;
    m.SetAudioFlags(0xAF);
    Bytes video = Hex("00 00 00 01 65 88 84 00 33 44");
    Bytes audio = Hex("21 10 05");
    Bytes tag(64);
    int32_t length = 0;
    // The buffers are made before the count is reset, which keeps their own allocations out of it.
    // The timestamps are nonzero, so taking the base is covered as well.
    flvtest::alloc::ResetCount();
    m->PackFrame(true, true, video.data(), 10, 1, tag.data(), &length);
    m->PackFrame(false, false, audio.data(), 3, 2, tag.data(), &length);
    m->PackFrame(true, false, nullptr, 10, 3, tag.data(), &length);  // refused
    EXPECT_EQ(flvtest::alloc::Count(), 0u);
}

TEST(GetHeader, NewManagerHasNone) {
    Manager m;
    int32_t length = 123;
    EXPECT_EQ(m->GetHeader(&length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(DestroyFlvPacketManager, NullIsIgnored) { DestroyFlvPacketManager(nullptr); }

// Calls outside the caller's contract: nothing written, no base taken,
// tagLength 0.
class Refused : public testing::Test {
protected:
    // The length starts at 77, so a call that returns without writing it is caught. The timestamp
    // is nonzero so that a base taken by mistake shows: the next frame would be stamped 200 - 123
    // = 77 ms. After one pass the manager holds a base of 200 ms, which the follow-up frame of a
    // later pass meets again as time 0.
    void ExpectRefused(bool isVideo, uint8_t* frame, uint32_t frameLength, uint8_t* tag,
                       const Bytes& frameBefore, const Bytes& tagBefore) {
        int32_t length = 77;
        m->PackFrame(isVideo, true, frame, frameLength, 123 * kMs, tag, &length);
        EXPECT_EQ(length, 0);
        if (frame != nullptr) {
            EXPECT_EQ(ToHex(frame, frameBefore.size()), ToHex(frameBefore));
        }
        if (tag != nullptr) {
            EXPECT_EQ(ToHex(tag, tagBefore.size()), ToHex(tagBefore));
        }
        // No base was taken: the next frame at 200 ms is the base, time 0.
        Bytes next = m.Pack(true, false, Hex("00 00 00 01 41"), 200 * kMs);
        ASSERT_EQ(next.size(), 25u);
        EXPECT_EQ(ToHex(next.data() + 4, 4), "00 00 00 00");
    }
    Manager m;
};

TEST_F(Refused, NullFrameOrTag) {
    Bytes frame = Hex("00 00 00 01 65");
    Bytes tag(32, 0xEE);
    ExpectRefused(true, nullptr, 5, tag.data(), {}, tag);
    ExpectRefused(true, frame.data(), 5, nullptr, frame, {});
}

TEST_F(Refused, NullTagLengthDoesNothing) {
    Bytes frame = Hex("00 00 00 01 65");
    Bytes before = frame;
    Bytes tag(32, 0xEE);
    m->PackFrame(true, true, frame.data(), 5, 5 * kMs, tag.data(), nullptr);
    EXPECT_EQ(frame, before);
    EXPECT_EQ(tag, Bytes(32, 0xEE));
}

TEST_F(Refused, VideoShorterThanFourBytes) {
    for (uint32_t n = 0; n < 4; ++n) {
        // The buffer covers the longest length tried. Four is the least a video frame can have,
        // since the length prefix replaces its first four bytes in place.
        Bytes frame = Hex("00 00 00");
        Bytes tag(32, 0xEE);
        ExpectRefused(true, frame.data(), n, tag.data(), frame, tag);
    }
}

TEST_F(Refused, DataSizeOver24Bits) {
    m.SetAudioFlags(0xAF);
    // Only the lengths are looked at before refusing; the buffers may be small.
    Bytes frame = Hex("00 00 00 01 65");
    Bytes tag(32, 0xEE);
    // Each length in this test is one past its limit: video adds 5 bytes, AAC audio 2 and other
    // audio 1, and each sum is 0x1000000, which needs 25 bits.
    ExpectRefused(true, frame.data(), 0xFFFFFF - 4, tag.data(), frame, tag);
    ExpectRefused(false, frame.data(), 0xFFFFFF - 1, tag.data(), frame, tag);
    m.SetAudioFlags(0x2F);
    ExpectRefused(false, frame.data(), 0xFFFFFF, tag.data(), frame, tag);
}

TEST(PackFrame, LargestDataSizeFits) {
    Manager m;
    m.SetAudioFlags(0x2F);
    Bytes frame(0xFFFFFF - 1, 0x11);
    // Exactly the tag's size: 11 + 1 + the frame + 4. DataSize is then 0xFFFFFF, the largest
    // 24-bit value.
    Bytes tag(frame.size() + 16);
    int32_t length = 0;
    m->PackFrame(false, false, frame.data(), static_cast<uint32_t>(frame.size()), 0, tag.data(),
                 &length);
    ASSERT_EQ(length, 0xFFFFFF + 15);
    EXPECT_EQ(ToHex(tag.data(), 4), "08 FF FF FF");
}

// A 5-byte video frame makes a 25-byte tag. From 20 it would end at 45, past the frame's start;
// from 15 it ends at 40, where the frame begins. Comparing the whole buffer shows that a refused
// call changed neither the start code nor the tag area.
TEST_F(Refused, OverlappingBuffers) {
    Bytes buffer(64, 0x11);
    std::memcpy(buffer.data() + 40, Hex("00 00 00 01 65").data(), 5);
    Bytes before = buffer;
    // The tag would reach from offset 20 to 45: over the frame at 40.
    int32_t length = 7;
    m->PackFrame(true, true, buffer.data() + 40, 5, kMs, buffer.data() + 20, &length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer, before);
    // Same buffer.
    m->PackFrame(true, true, buffer.data() + 40, 5, kMs, buffer.data() + 40, &length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer, before);
    // Adjacent is fine: the tag ends right before the frame.
    m->PackFrame(true, true, buffer.data() + 40, 5, kMs, buffer.data() + 15, &length);
    EXPECT_EQ(length, 25);
}

// The fixture gives each test a new manager. Nothing has set its flags byte here, so audio is
// refused although the frame and tag buffers are valid.
TEST_F(Refused, AudioBeforeBuildHeader) {
    Bytes frame = Hex("21 10 05");
    Bytes tag(32, 0xEE);
    ExpectRefused(false, frame.data(), 3, tag.data(), frame, tag);
}

}  // namespace
