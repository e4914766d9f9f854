#include "input/codec_config.h"

#include <gtest/gtest.h>

#include "enhanced_records.h"

namespace flvtool {
namespace {

TEST(CodecConfig, RecordsGiveTheSizeAndTheCodecsName) {
    struct Case {
        const char* name;
        VideoCodec codec;
        std::vector<uint8_t> record;
        uint32_t width, height;
        const char* codecs;
    };
    const std::vector<Case> cases = {
        {"x265", VideoCodec::Hevc, records::kHevc, 320, 240, "hvc1.1.6.L60.90"},
        {"SVT-AV1", VideoCodec::Av1, records::kAv1, 320, 240, "av01.0.00M.08"},
        // VP9's record has no size: it is in the key frames.
        {"libvpx", VideoCodec::Vp9, records::kVp9, 0, 0, "vp09.00.20.08"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoConfigInfo info;
        ASSERT_TRUE(ReadVideoConfig(c.codec, c.record.data(), c.record.size(), info));
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.codecs, c.codecs);
        // Every cut of the record is refused, read within its bytes (ASan
        // watches the reads).
        for (size_t n = 0; n < c.record.size(); ++n) {
            std::vector<uint8_t> cut(c.record.begin(), c.record.begin() + static_cast<long>(n));
            VideoConfigInfo partial;
            EXPECT_FALSE(ReadVideoConfig(c.codec, cut.data(), cut.size(), partial)) << n;
        }
    }
    VideoConfigInfo info;
    EXPECT_FALSE(
        ReadVideoConfig(VideoCodec::H264, records::kHevc.data(), records::kHevc.size(), info));
}

TEST(CodecConfig, Vp9KeyFrameSizeAndFourCcs) {
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(
        Vp9FrameSize(records::kVp9KeyFrame.data(), records::kVp9KeyFrame.size(), width, height));
    EXPECT_EQ(width, 320u);
    EXPECT_EQ(height, 240u);
    const std::vector<uint8_t> inter = {0x86, 0x00, 0x40, 0x92};  // frame_type 1
    EXPECT_FALSE(Vp9FrameSize(inter.data(), inter.size(), width, height));

    VideoCodec codec{};
    for (VideoCodec c : {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::Vp9}) {
        ASSERT_TRUE(VideoCodecOfFourCc(reinterpret_cast<const uint8_t*>(FourCc(c)), codec));
        EXPECT_EQ(codec, c);
    }
    EXPECT_FALSE(VideoCodecOfFourCc(reinterpret_cast<const uint8_t*>("avc1"), codec));
    EXPECT_EQ(FourCcNumber("hvc1"), 0x68766331u);  // onMetaData's videocodecid, as FFmpeg's
}

// The records made for VP9 and Opus that come without one are those the
// encoders' own libraries make (libvpx's through FFmpeg, libopus's).
TEST(CodecConfig, RecordsMadeFromTheContainersFields) {
    Vp9Fields vp9;
    vp9.level = Vp9LevelFor(320, 240);
    EXPECT_EQ(vp9.level, 20);
    EXPECT_EQ(Vp9Record(vp9), records::kVp9);
    EXPECT_EQ(Vp9LevelFor(1920, 1080), 40);
    EXPECT_EQ(OpusHeadFor(1, 312, 48000), records::kOpusHead);
}

// HEVC in Annex B (MPEG-TS): the record made from its VPS, SPS and PPS is
// the one x265 made for them (FFmpeg's FLV and Matroska muxers write it so).
TEST(CodecConfig, HevcRecordFromParameterSets) {
    const std::vector<uint8_t>& r = records::kHevc;
    std::vector<std::vector<uint8_t>> sets;
    for (size_t at = 23; at < r.size();) {
        const size_t length = size_t{r[at + 3]} << 8 | r[at + 4];
        sets.emplace_back(r.begin() + static_cast<long>(at + 5),
                          r.begin() + static_cast<long>(at + 5 + length));
        at += 5 + length;
    }
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(HevcRecord(sets[0], sets[1], sets[2]), r);
    EXPECT_TRUE(HevcRecord(sets[0], {0x42, 0x01}, sets[2]).empty());
    EXPECT_TRUE(HevcRecord({}, sets[1], sets[2]).empty());
}

TEST(CodecConfig, OpusHead) {
    OpusConfig opus;
    ASSERT_TRUE(ReadOpusHead(records::kOpusHead.data(), records::kOpusHead.size(), opus));
    EXPECT_EQ(opus.channels, 1);
    EXPECT_EQ(opus.preSkip, 312);
    EXPECT_EQ(opus.inputRate, 48000u);
    EXPECT_EQ(opus.mappingFamily, 0);
    std::vector<uint8_t> bad = records::kOpusHead;
    bad[0] = 'X';
    EXPECT_FALSE(ReadOpusHead(bad.data(), bad.size(), opus));
    EXPECT_FALSE(ReadOpusHead(records::kOpusHead.data(), 18, opus));
}

}  // namespace
}  // namespace flvtool
