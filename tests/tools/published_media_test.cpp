// A publisher's FLV tag bodies made into frames: the AVC sequence header
// into the video track, NAL units behind 4-byte lengths into start codes in
// place (and shorter lengths rebuilt), the composition time kept (negative
// too), AAC's header into the audio track and its frames as they come.
#include "rtmp/published_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "avc_config.h"
#include "enhanced_records.h"

using namespace flvtool;
using namespace flvtool::testing_avc;

namespace {

TEST(PublishedMedia, AvcHeaderThenFramesInPlaceOrRebuilt) {
    for (const int lengthSize : {4, 2}) {
        SCOPED_TRACE(lengthSize);
        PublishedMedia media;
        MediaPacket out;
        PublishedMedia::Taken taken{};
        std::string error;
        std::vector<uint8_t> config = Config(lengthSize);
        ASSERT_TRUE(media.Take(9, 0, config, out, taken, error)) << error;
        EXPECT_EQ(taken, PublishedMedia::Taken::Track);
        ASSERT_NE(media.video(), nullptr);
        EXPECT_EQ(media.video()->sps, kSps);
        EXPECT_EQ(media.video()->pps, kPps);
        EXPECT_EQ(media.video()->width, 64u);
        // An inter frame at 1000 ms shown 40 ms earlier (CT -40): two NAL
        // units, an SPS (in band) and a slice.
        std::vector<uint8_t> frame = {0x27, 1, 0xFF, 0xFF, 0xD8};
        auto nal = [&](const std::vector<uint8_t>& n) {
            for (int i = 0; i < lengthSize - 1; ++i) frame.push_back(0);
            frame.push_back(static_cast<uint8_t>(n.size()));
            for (const uint8_t byte : n) frame.push_back(byte);
        };
        nal(kSps);
        nal({0x41, 0x9A, 0x02, 0x03});
        ASSERT_TRUE(media.Take(9, 1000, frame, out, taken, error)) << error;
        ASSERT_EQ(taken, PublishedMedia::Taken::Frame);
        EXPECT_FALSE(out.keyFrame);
        EXPECT_EQ(out.dts, 1000 * 10000);
        EXPECT_EQ(out.pts, 960 * 10000);
        std::vector<uint8_t> annexB = {0, 0, 0, 1};
        annexB.insert(annexB.end(), kSps.begin(), kSps.end());
        annexB.insert(annexB.end(), {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03});
        EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), annexB);
        if (lengthSize == 4) {
            EXPECT_EQ(out.data, frame.data() + 5);  // in the message's own buffer
        }
        ASSERT_EQ(out.parameterSets.size(), 1u);
        EXPECT_EQ(out.parameterSets[0].size, kSps.size());
    }
}

TEST(PublishedMedia, AudioAndRefusals) {
    PublishedMedia media;
    MediaPacket out;
    PublishedMedia::Taken taken{};
    std::string error;
    std::vector<uint8_t> header = {0xAF, 0, 0x12, 0x10};  // AAC LC, 44.1 kHz, stereo
    ASSERT_TRUE(media.Take(8, 0, header, out, taken, error));
    EXPECT_EQ(taken, PublishedMedia::Taken::Track);
    ASSERT_NE(media.audio(), nullptr);
    EXPECT_EQ(media.audio()->flags, 0xAF);
    EXPECT_EQ(media.audio()->sequenceHeader, header);
    std::vector<uint8_t> frame = {0xAF, 1, 0x21, 0x10, 0x04};
    ASSERT_TRUE(media.Take(8, 23, frame, out, taken, error));
    EXPECT_EQ(taken, PublishedMedia::Taken::Frame);
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size),
              (std::vector<uint8_t>{0x21, 0x10, 0x04}));
    EXPECT_EQ(out.dts, 23 * 10000);

    // Refusals name the codec as the encoder's operator knows it.
    const std::pair<std::vector<uint8_t>, const char*> kVideo[] = {
        {{0x1C, 0, 0, 0, 0}, "the video is H.265/HEVC (codec id 12, not standard FLV)"},
        {{0x22, 0, 0, 0, 0}, "the video is Sorenson H.263 (codec id 2)"},
        {{0x90, 'x', 0x01, 'z', 'z'}, "the video is an unknown codec (enhanced RTMP, FourCC x?zz)"},
        {{0x96, 0x00, 'h', 'v', 'c', '1'}, "the video is multitrack (enhanced RTMP v2)"},
    };
    for (const auto& [body, want] : kVideo) {
        std::vector<uint8_t> b = body;
        EXPECT_FALSE(media.Take(9, 0, b, out, taken, error));
        EXPECT_EQ(error.rfind(want, 0), 0u) << error;
    }
    const std::pair<std::vector<uint8_t>, const char*> kAudio[] = {
        {{0x90, 'f', 'L', 'a', 'C', 0}, "the audio is enhanced RTMP audio of FourCC fLaC"},
        {{0x3F, 0}, "the audio is linear PCM, little endian (sound format 3)"},
        {{0x6F, 0}, "the audio is Nellymoser (sound format 6)"},
    };
    for (const auto& [body, want] : kAudio) {
        std::vector<uint8_t> b = body;
        EXPECT_FALSE(media.Take(8, 0, b, out, taken, error));
        EXPECT_EQ(error.rfind(want, 0), 0u) << error;
    }
    std::vector<uint8_t> broken = {0x17, 0, 0, 0, 0, 1, 0x42};  // a cut configuration
    EXPECT_FALSE(media.Take(9, 0, broken, out, taken, error));
}

// Enhanced RTMP as FFmpeg 8.1 publishes it: the sequence start's record is
// the track (its size read from it, VP9's from the first key frame); the
// frames go on as they came, after the FourCC (and HEVC's CompositionTime);
// Metadata, command frames and SequenceEnd are not frames; a codec that
// changes in mid-stream is refused.
TEST(PublishedMedia, EnhancedRtmpTracksAndFrames) {
    auto body = [](uint8_t first, const char* fourCc, const std::vector<uint8_t>& rest) {
        std::vector<uint8_t> b(5 + rest.size());
        b[0] = first;
        std::copy(fourCc, fourCc + 4, b.begin() + 1);
        std::copy(rest.begin(), rest.end(), b.begin() + 5);
        return b;
    };
    struct Case {
        const char* fourCc;
        VideoCodec codec;
        std::vector<uint8_t> record;
        std::vector<uint8_t> keyFrame;  // after the FourCC
        uint8_t keyType;                // its first byte
        int32_t ct;                     // its composition time, ms
        std::vector<uint8_t> data;      // what the frame carries
    };
    const std::vector<Case> cases = {
        {"hvc1",
         VideoCodec::Hevc,
         records::kHevc,
         {0x00, 0x00, 0x50, 0, 0, 0, 2, 0x26, 0x01},
         0x91,
         80,
         {0, 0, 0, 2, 0x26, 0x01}},
        {"hvc1",
         VideoCodec::Hevc,
         records::kHevc,
         {0, 0, 0, 2, 0x26, 0x01},
         0x93,
         0,
         {0, 0, 0, 2, 0x26, 0x01}},
        {"av01",
         VideoCodec::Av1,
         records::kAv1,
         {0x12, 0x00, 0x32, 0x01, 0x10},
         0x91,
         0,
         {0x12, 0x00, 0x32, 0x01, 0x10}},
        {"vp09", VideoCodec::Vp9, records::kVp9, records::kVp9KeyFrame, 0x91, 0,
         records::kVp9KeyFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fourCc) + " " + std::to_string(c.keyType));
        PublishedMedia media;
        MediaPacket out;
        PublishedMedia::Taken taken{};
        std::string error;
        std::vector<uint8_t> start = body(0x90, c.fourCc, c.record);
        ASSERT_TRUE(media.Take(9, 0, start, out, taken, error)) << error;
        EXPECT_EQ(taken, PublishedMedia::Taken::Track);
        ASSERT_NE(media.video(), nullptr);
        EXPECT_EQ(media.video()->codec, c.codec);
        EXPECT_EQ(media.video()->config, c.record);
        // The same record again is no new track; Metadata (colorInfo), a
        // command frame and SequenceEnd are nothing to pack.
        for (uint8_t first : {uint8_t{0x90}, uint8_t{0xD4}, uint8_t{0xD1}, uint8_t{0x92}}) {
            std::vector<uint8_t> again = first == 0x90 ? start : body(first, c.fourCc, {2, 0, 0});
            ASSERT_TRUE(media.Take(9, 0, again, out, taken, error));
            EXPECT_EQ(taken, PublishedMedia::Taken::Nothing) << int(first);
        }
        std::vector<uint8_t> key = body(c.keyType, c.fourCc, c.keyFrame);
        ASSERT_TRUE(media.Take(9, 40, key, out, taken, error)) << error;
        ASSERT_EQ(taken, PublishedMedia::Taken::Frame);
        EXPECT_TRUE(out.keyFrame);
        EXPECT_TRUE(out.video);
        EXPECT_EQ(out.dts, 40 * 10000);
        EXPECT_EQ(out.pts - out.dts, int64_t{c.ct} * 10000);
        EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), c.data);
        EXPECT_EQ(media.video()->width, 320u);
        EXPECT_EQ(media.video()->height, 240u);
        std::vector<uint8_t> inter = body(0xA3, c.fourCc, {1, 2, 3});
        ASSERT_TRUE(media.Take(9, 80, inter, out, taken, error));
        EXPECT_FALSE(out.keyFrame);
        // H.264 after it: the codec changed.
        std::vector<uint8_t> avc = {0x17, 1, 0, 0, 0, 0, 0, 0, 1, 0x65};
        EXPECT_FALSE(media.Take(9, 120, avc, out, taken, error));
        EXPECT_EQ(error.rfind("the video codec changed", 0), 0u) << error;
    }

    // Opus: the OpusHead is the track; each packet goes as it came.
    PublishedMedia media;
    MediaPacket out;
    PublishedMedia::Taken taken{};
    std::string error;
    std::vector<uint8_t> head = body(0x90, "Opus", records::kOpusHead);
    ASSERT_TRUE(media.Take(8, 0, head, out, taken, error)) << error;
    EXPECT_EQ(taken, PublishedMedia::Taken::Track);
    ASSERT_NE(media.audio(), nullptr);
    EXPECT_EQ(media.audio()->codec, AudioFormat::Opus);
    EXPECT_EQ(media.audio()->config, records::kOpusHead);
    std::vector<uint8_t> channels = body(0x94, "Opus", {1, 1, 0, 0, 0, 4});  // MultichannelConfig
    ASSERT_TRUE(media.Take(8, 0, channels, out, taken, error));
    EXPECT_EQ(taken, PublishedMedia::Taken::Nothing);
    std::vector<uint8_t> packet = body(0x91, "Opus", {0xf8, 0xb4, 0xaf});
    ASSERT_TRUE(media.Take(8, 20, packet, out, taken, error));
    ASSERT_EQ(taken, PublishedMedia::Taken::Frame);
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size),
              (std::vector<uint8_t>{0xf8, 0xb4, 0xaf}));
    std::vector<uint8_t> aac = {0xAF, 0, 0x12, 0x10};
    EXPECT_FALSE(media.Take(8, 40, aac, out, taken, error));
    std::vector<uint8_t> badHead = body(0x90, "Opus", {1, 2, 3});
    PublishedMedia fresh;
    EXPECT_FALSE(fresh.Take(8, 0, badHead, out, taken, error));
    EXPECT_EQ(error, "a malformed OpusHead");
}

// FFmpeg's tee muxer (without +global_header) sends an empty AVC sequence
// header, then Annex B frames, the parameter sets in band with the first
// key frame: the track comes from that frame, with one warning; frames before
// it are left out; a publisher that never sends them is refused, in time.
TEST(PublishedMedia, ParameterSetsInBandAfterAnEmptySequenceHeader) {
    PublishedMedia media;
    MediaPacket out;
    PublishedMedia::Taken taken{};
    std::string error;
    std::vector<uint8_t> empty = {0x17, 0, 0, 0, 0};
    ASSERT_TRUE(media.Take(9, 0, empty, out, taken, error)) << error;
    EXPECT_EQ(taken, PublishedMedia::Taken::Nothing);
    EXPECT_EQ(media.video(), nullptr);
    ASSERT_TRUE(media.Take(9, 0, empty, out, taken, error)) << error;  // again: no second warning
    EXPECT_EQ(media.warnings.size(), 1u);
    // With no configuration record, FFmpeg's frames are Annex B (3- and
    // 4-byte start codes).
    auto frame = [](uint8_t first, std::vector<std::vector<uint8_t>> nals) {
        std::vector<uint8_t> f = {first, 1, 0, 0, 0};
        for (const auto& n : nals) {
            f.insert(f.end(), {0, 0, 1});
            if (n.size() != 3) f.insert(f.end() - 3, 0);
            f.insert(f.end(), n.begin(), n.end());
        }
        return f;
    };
    std::vector<uint8_t> early = frame(0x27, {{0x41, 0x9A, 0x02}});
    ASSERT_TRUE(media.Take(9, 40, early, out, taken, error)) << error;
    EXPECT_EQ(taken, PublishedMedia::Taken::Nothing);
    std::vector<uint8_t> key = frame(0x17, {kSps, kPps, {0x65, 0x88, 0x84}});
    ASSERT_TRUE(media.Take(9, 80, key, out, taken, error)) << error;
    EXPECT_EQ(taken, PublishedMedia::Taken::Frame);
    EXPECT_TRUE(out.keyFrame);
    ASSERT_NE(media.video(), nullptr);
    EXPECT_EQ(media.video()->sps, kSps);
    EXPECT_EQ(media.video()->pps, kPps);
    EXPECT_EQ(media.video()->width, 64u);
    std::vector<uint8_t> annexB = {0, 0, 0, 1};
    annexB.insert(annexB.end(), kSps.begin(), kSps.end());
    annexB.insert(annexB.end(), {0, 0, 0, 1});
    annexB.insert(annexB.end(), kPps.begin(), kPps.end());
    annexB.insert(annexB.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84});
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.size), annexB);

    PublishedMedia never;
    ASSERT_TRUE(never.Take(9, 0, empty, out, taken, error)) << error;
    for (uint32_t t = 1000; t <= 12000; t += 1000) {
        std::vector<uint8_t> f = frame(0x27, {{0x41, 0x9A, 0x02}});
        if (!never.Take(9, t, f, out, taken, error)) break;
    }
    EXPECT_NE(error.find("no SPS/PPS"), std::string::npos) << error;
}

// A publication of more than 49.7 days: its 32-bit times wrap, and the
// frames' times go on across the wrap (audio and video interleaved a
// little apart, either way).
TEST(PublishedMedia, TimesGoOnAcrossTheWrap) {
    PublishedMedia media;
    MediaPacket out;
    PublishedMedia::Taken taken{};
    std::string error;
    std::vector<uint8_t> header = {0xAF, 0, 0x12, 0x10};
    ASSERT_TRUE(media.Take(8, 0xFFFFFF00u, header, out, taken, error));
    const struct {
        uint32_t sent;
        int64_t ms;
    } frames[] = {
        {0xFFFFFF00u, 0xFFFFFF00ll},  {0xFFFFFFF0u, 0xFFFFFFF0ll}, {0xFFFFFFE0u, 0xFFFFFFE0ll},
        {0x00000010u, 0x100000010ll}, {0xFFFFFFFFu, 0xFFFFFFFFll}, {0x00000030u, 0x100000030ll},
        {0x7FFFFFFFu, 0x17FFFFFFFll},
    };
    for (const auto& f : frames) {
        std::vector<uint8_t> frame = {0xAF, 1, 0x21};
        ASSERT_TRUE(media.Take(8, f.sent, frame, out, taken, error));
        EXPECT_EQ(out.dts, f.ms * 10000) << f.sent;
    }
}

}  // namespace
