// The command's readers: Annex B splitting and access units, SPS and slice
// headers, ADTS and MP3 frames, frame rates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "input/annexb_reader.h"
#include "input/audio.h"
#include "input/byte_reader.h"
#include "input/frame_rate.h"
#include "input/h264.h"
#include "input/raw_input.h"
#include "test_support.h"

using flvtest::Bytes;
using flvtest::Hex;
using flvtest::ToHex;
using namespace flvtool;

namespace {

std::vector<std::string> Split(const Bytes& stream) {
    std::vector<NalUnit> nals;
    if (!SplitAnnexB(stream.data(), stream.size(), nals)) return {"error"};
    std::vector<std::string> out;
    for (const NalUnit& n : nals) out.push_back(ToHex(n.data, n.size));
    return out;
}

TEST(SplitAnnexB, ThreeAndFourByteStartCodes) {
    EXPECT_EQ(Split(Hex("00 00 00 01 67 42 00 00 01 68 CE 00 00 00 00 01 65 88")),
              (std::vector<std::string>{"67 42", "68 CE", "65 88"}));
    EXPECT_EQ(Split(Hex("00 00 01 09 F0 00 00 01 41 00 00 03 01")),  // emulation prevented
              (std::vector<std::string>{"09 F0", "41 00 00 03 01"}));
    EXPECT_EQ(Split(Hex("00 00 00 00 01 41 9A 00 00 01 00 00 01 41")),  // empty NAL dropped
              (std::vector<std::string>{"41 9A", "41"}));
}

TEST(SplitAnnexB, NoStartCodeOrGarbageFirst) {
    EXPECT_EQ(Split(Hex("")), std::vector<std::string>{"error"});
    EXPECT_EQ(Split(Hex("41 9A 22 00 00 03")), std::vector<std::string>{"error"});
    EXPECT_EQ(Split(Hex("12 00 00 01 41")), std::vector<std::string>{"error"});
}

// A NAL unit of 20 MiB (filler data) in a file of small ones: it comes out
// whole, and once it is read the reader no longer holds its size (a source
// of such frames once kept 33 MiB read ahead for the rest of its stream).
TEST(AnnexBReader, GivesBackWhatOneLargeUnitTook) {
    char path[] = "/tmp/flvpack-annexb-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = ::fdopen(fd, "wb");
    const Bytes start = Hex("00 00 00 01");
    const Bytes small(1000, 0x41);  // a slice-like NAL unit of 1000 bytes
    auto put = [&](const Bytes& b) { std::fwrite(b.data(), 1, b.size(), file); };
    for (int i = 0; i < 100; ++i) put(start), put(small);
    Bytes large(20u << 20, 0xFF);
    large[0] = 0x0C;
    put(start), put(large);
    for (int i = 0; i < 8000; ++i) put(start), put(small);  // 8 MB after it
    std::fclose(file);

    ByteReader in;
    std::string error;
    ASSERT_TRUE(in.Open(path, error)) << error;
    AnnexBReader nals(in);
    NalUnit nal;
    size_t count = 0, largeSize = 0, heldAfter = 0;
    while (nals.Next(nal, error)) {
        if (nal.size == large.size()) largeSize = nal.size;
        if (count == 100 + 1 + 4000) heldAfter = in.held();  // 4 MB past it
        EXPECT_TRUE(nal.size == small.size() || nal.size == large.size()) << "unit " << count;
        ++count;
    }
    ::unlink(path);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(count, 100u + 1 + 8000);
    EXPECT_EQ(largeSize, large.size());
    EXPECT_LT(heldAfter, size_t{4} << 20);
}

// NAL units by type and first_mb_in_slice: slice bytes 80 = ue 0 (first MB 0),
// 40 = ue 1; the second ue is the slice type.
TEST(GroupAccessUnits, Boundaries) {
    const Bytes stream =
        Hex("00 00 00 01 09 F0 "           // AUD                     -> AU 0
            "00 00 00 01 67 42 C0 0D 8C "  // SPS
            "00 00 00 01 68 CE 3C 80 "     // PPS
            "00 00 00 01 65 88 80 "        // IDR slice, first MB 0 (slice type 7)
            "00 00 00 01 65 40 80 "        // IDR slice, first MB 1: same picture
            "00 00 00 01 06 05 01 80 "     // SEI after a slice         -> AU 1
            "00 00 00 01 41 9A 80 "        // slice, first MB 0, follows SEI: same AU
            "00 00 00 01 41 9A 80 "        // slice, first MB 0 after a slice -> AU 2
            "00 00 00 01 68 CE 3C 80 "     // PPS after a slice           -> AU 3
            "00 00 00 01 41 9A 80");       // slice
    std::vector<NalUnit> nals;
    ASSERT_TRUE(SplitAnnexB(stream.data(), stream.size(), nals));
    const auto units = GroupAccessUnits(nals);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].nalUnits.size(), 5u);
    EXPECT_TRUE(units[0].idr);
    EXPECT_EQ(units[1].nalUnits.size(), 2u);
    EXPECT_FALSE(units[1].idr);
    EXPECT_EQ(units[2].nalUnits.size(), 1u);
    EXPECT_EQ(units[3].nalUnits.size(), 2u);
}

TEST(ParseSliceHeader, TypesAndB) {
    // first_mb 0 (1), slice_type 1 (010) -> B; 6 (00111) -> B; 0 (1) -> P
    auto b = ParseSliceHeader(Hex("41 A0").data(), 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sliceType, 1u);
    EXPECT_TRUE(b->isB());
    auto b6 = ParseSliceHeader(Hex("01 9C").data(), 2);
    ASSERT_TRUE(b6);
    EXPECT_EQ(b6->sliceType, 6u);
    EXPECT_TRUE(b6->isB());
    auto p = ParseSliceHeader(Hex("41 C0").data(), 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sliceType, 0u);
    EXPECT_FALSE(p->isB());
    EXPECT_FALSE(ParseSliceHeader(Hex("41").data(), 1));
    EXPECT_FALSE(ParseSliceHeader(Hex("41 00 00").data(), 3));  // runs out
}

struct SpsCase {
    const char* name;
    const char* sps;
    uint32_t width, height, tick, scale;
    uint32_t pocType;
    bool frameMbsOnly;
    int reorder;  // VUI max_num_reorder_frames, -1 when absent
};

void PrintTo(const SpsCase& c, std::ostream* os) { *os << c.name; }

class Sps : public testing::TestWithParam<SpsCase> {};

TEST_P(Sps, SizeAndTiming) {
    const Bytes sps = Hex(GetParam().sps);
    const auto info = ParseSps(sps.data(), sps.size());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, GetParam().width);
    EXPECT_EQ(info->height, GetParam().height);
    EXPECT_EQ(info->numUnitsInTick, GetParam().tick);
    EXPECT_EQ(info->timeScale, GetParam().scale);
    EXPECT_EQ(info->pocType, GetParam().pocType);
    EXPECT_EQ(info->frameMbsOnly, GetParam().frameMbsOnly);
    EXPECT_EQ(info->maxNumReorderFrames.has_value(), GetParam().reorder >= 0);
    if (GetParam().reorder >= 0) {
        EXPECT_EQ(*info->maxNumReorderFrames, uint32_t(GetParam().reorder));
    }
}

// SPS NAL units written by x264 (through FFmpeg) for these sizes and rates.
INSTANTIATE_TEST_SUITE_P(
    X264, Sps,
    testing::Values(
        SpsCase{"Main320x240at25",
                "67 4D 40 0D D9 01 41 FB 01 10 00 00 03 00 10 00 00 03 03 20 F1 42 A4 80", 320, 240,
                1, 50, 2, true, 0},
        SpsCase{"High854x480at60Cropped",
                "67 64 00 1F AC B2 01 B0 7B CD E0 22 00 00 03 00 02 00 00 03 00 F0 1E 30 64 90",
                854, 480, 1, 120, 2, true, 0},
        // x264 defaults (3 B-frames, B-pyramid): POC type 0, reorder depth 2.
        SpsCase{"BPyramid",
                "67 64 00 0D AC D9 41 41 FB 01 10 00 00 03 00 10 00 00 03 03 20 F1 42 99 60", 320,
                240, 1, 50, 0, true, 2},
        // Interlaced (MBAFF): field pairs, heights in map units of two rows.
        SpsCase{"Mbaff",
                "67 64 00 15 AC D9 41 41 0F CB 80 88 00 00 03 00 08 00 00 03 01 90 F8 A1 4C B0",
                320, 240, 1, 50, 0, false, 2}),
    [](const testing::TestParamInfo<SpsCase>& i) { return std::string(i.param.name); });

TEST(ParseSps, Malformed) {
    for (const char* bad : {"67 4D 40", "68 4D 40 0D EC", "67 4D 40 0D 00 00 00 00"}) {
        const Bytes b = Hex(bad);
        EXPECT_FALSE(ParseSps(b.data(), b.size())) << bad;
    }
}

TEST(ParseAdts, StripsHeadersAndBuildsTheConfig) {
    // AAC-LC, 44.1 kHz (index 4), 2 channels, frame lengths 9 and 8.
    const Bytes adts = Hex("FF F1 50 80 01 3F FC 21 22   FF F1 50 80 01 1F FC 33");
    AudioStream a;
    std::string error;
    ASSERT_TRUE(ParseAdts(adts.data(), adts.size(), a, error)) << error;
    ASSERT_EQ(a.frames.size(), 2u);
    EXPECT_EQ(ToHex(a.frames[0].data, a.frames[0].size), "21 22");
    EXPECT_EQ(ToHex(a.frames[1].data, a.frames[1].size), "33");
    EXPECT_EQ(ToHex(a.sequenceHeader), "AF 00 12 10");
    EXPECT_EQ(a.flvFlags, 0xAF);
    EXPECT_EQ(a.sampleRate, 44100u);
    EXPECT_EQ(a.samplesPerFrame, 1024u);
}

// What recordings carry around their frames: an ID3v2 tag in front (HLS
// packed audio), junk before the first whole frame (a capture cut
// mid-frame), a cut last frame, ID3v1 or APEv2 tags at the end. Left out,
// each with a warning.
TEST(ParseAdts, TagsCutFramesAndJunkLeftOut) {
    const char* kFrames = "FF F1 50 80 01 3F FC 21 22   FF F1 50 80 01 1F FC 33";
    struct Case {
        std::string bytes;
        const char* warning;
    };
    const Case kCases[] = {
        {std::string("49 44 33 04 00 00 00 00 00 02 AA BB ") + kFrames, "ID3v2"},
        {std::string("80 01 3F FC 21 22 ") + kFrames, "skipped 6 bytes"},
        {std::string(kFrames) + " FF F1 50 80 01 3F", "cut last frame of 6 bytes"},
        {std::string(kFrames) + " 41 50 45 54 41 47 45 58 00 00 00 00", "APEv2"},
    };
    for (const Case& c : kCases) {
        const Bytes b = Hex(c.bytes);
        AudioStream a;
        std::string error;
        ASSERT_TRUE(ParseAdts(b.data(), b.size(), a, error)) << c.bytes << ": " << error;
        ASSERT_EQ(a.frames.size(), 2u) << c.bytes;
        EXPECT_EQ(ToHex(a.frames[1].data, a.frames[1].size), "33");
        ASSERT_EQ(a.warnings.size(), 1u) << c.bytes;
        EXPECT_NE(a.warnings[0].find(c.warning), std::string::npos) << a.warnings[0];
    }
    // AAC behind an ID3v2 tag is AAC.
    const Bytes tagged = Hex(kCases[0].bytes);
    EXPECT_EQ(DetectAudio(tagged.data(), tagged.size()), AudioCodec::Aac);
}

TEST(ParseAdts, BrokenInput) {
    struct Case {
        const char* bytes;
        const char* message;
    };
    for (const Case& c :
         {Case{"FF F1 50 80 01 3F FC 21", "truncated ADTS frame at byte 0"},
          Case{"FF F1 50 80 01 3F FC 21 22 12 34 56 78 9A BC DE", "no ADTS frame header at byte 9"},
          Case{"FF F1 7C 80 01 3F FC 21 22", "reserved sampling rate"},
          Case{"FF F1 50 00 01 3F FC 21 22", "without a channel configuration"},
          Case{"FF F1 50 80 00 DF FC", "too small"}}) {
        const Bytes b = Hex(c.bytes);
        AudioStream a;
        std::string error;
        EXPECT_FALSE(ParseAdts(b.data(), b.size(), a, error)) << c.bytes;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// An MPEG-1 layer III frame header: 128 kbit/s, 44.1 kHz, stereo -> 417 bytes.
Bytes Mp3Frame(uint8_t b2 = 0x90, uint8_t b3 = 0x00, size_t size = 417) {
    Bytes f(size, 0x55);
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = b2;
    f[3] = b3;
    return f;
}

TEST(ParseMp3, FramesWholeInfoFrameAndTagsLeftOut) {
    Bytes stream = Hex("49 44 33 04 00 00 00 00 00 02 AA BB");  // ID3v2, 2-byte body
    Bytes info = Mp3Frame();
    std::memcpy(info.data() + 4 + 32, "Info", 4);
    stream.insert(stream.end(), info.begin(), info.end());
    for (int i = 0; i < 3; ++i) {
        const Bytes f = Mp3Frame();
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Bytes id3v1(128, 0x20);
    std::memcpy(id3v1.data(), "TAG", 3);
    stream.insert(stream.end(), id3v1.begin(), id3v1.end());
    AudioStream a;
    std::string error;
    ASSERT_TRUE(ParseMp3(stream.data(), stream.size(), a, error)) << error;
    ASSERT_EQ(a.frames.size(), 3u);
    EXPECT_EQ(a.frames[0].size, 417u);
    EXPECT_EQ(a.frames[0].data[0], 0xFF);
    EXPECT_EQ(a.flvFlags, 0x2F);  // MP3, 44 kHz, 16 bit, stereo
    EXPECT_TRUE(a.sequenceHeader.empty());
    EXPECT_EQ(a.samplesPerFrame, 1152u);
}

TEST(ParseMp3, FlagsForRatesFlvCannotSay) {
    struct Case {
        uint8_t b1, b2, b3;
        size_t size;
        uint8_t flags;
    };
    // 48 kHz stereo and 32 kHz mono MPEG-1 are flagged 44 kHz; 24 kHz MPEG-2 is 22 kHz.
    for (const Case& c : {Case{0xFB, 0x94, 0x00, 384, 0x2F}, Case{0xFB, 0x98, 0xC0, 576, 0x2E},
                          Case{0xF3, 0x94, 0x00, 240, 0x2B}}) {
        Bytes f = Mp3Frame(c.b2, c.b3, c.size);
        f[1] = c.b1;
        AudioStream a;
        std::string error;
        ASSERT_TRUE(ParseMp3(f.data(), f.size(), a, error)) << error;
        EXPECT_EQ(a.flvFlags, c.flags) << int(c.b2);
    }
}

TEST(ParseMp3, BrokenInput) {
    Bytes truncated = Mp3Frame();
    truncated.resize(300);
    AudioStream a;
    std::string error;
    EXPECT_FALSE(ParseMp3(truncated.data(), truncated.size(), a, error));
    EXPECT_NE(error.find("truncated MP3 frame at byte 0"), std::string::npos) << error;
    Bytes layer2 = Mp3Frame();
    layer2[1] = 0xFD;
    EXPECT_FALSE(ParseMp3(layer2.data(), layer2.size(), a, error));
    EXPECT_NE(error.find("only layer III"), std::string::npos) << error;
    Bytes freeFormat = Mp3Frame(0x00);
    EXPECT_FALSE(ParseMp3(freeFormat.data(), freeFormat.size(), a, error));
    EXPECT_NE(error.find("free-format"), std::string::npos) << error;
}

TEST(DetectAudio, ByContent) {
    EXPECT_EQ(DetectAudio(Hex("FF F1 50").data(), 3), AudioCodec::Aac);
    EXPECT_EQ(DetectAudio(Hex("FF FB 90").data(), 3), AudioCodec::Mp3);
    EXPECT_EQ(DetectAudio(Hex("49 44 33 04 00 00 00 00 00 00").data(), 10), AudioCodec::Mp3);
    EXPECT_EQ(DetectAudio(Hex("00 00 00 01").data(), 4), AudioCodec::None);
}

TEST(ParseFrameRate, Forms) {
    FrameRate r;
    ASSERT_TRUE(ParseFrameRate("25", r));
    EXPECT_EQ(r.num, 25u);
    EXPECT_EQ(r.den, 1u);
    ASSERT_TRUE(ParseFrameRate("29.97", r));
    EXPECT_EQ(r.num, 2997u);
    EXPECT_EQ(r.den, 100u);
    ASSERT_TRUE(ParseFrameRate("30000/1001", r));
    EXPECT_EQ(r.num, 30000u);
    EXPECT_EQ(r.den, 1001u);
    for (const char* bad : {"", "0", "abc", "25fps", "1/0", "-5", "2.", "99999999999999999999"}) {
        EXPECT_FALSE(ParseFrameRate(bad, r)) << bad;
    }
}

}  // namespace

// What the command reads itself and what goes to libavformat: H.264 in
// Annex B and ADTS/MP3 are its own; HEVC in Annex B (its two-byte NAL
// headers) goes to libavformat, as does anything else.
TEST(RawDetection, H264AndAudioAreReadHereHevcIsNot) {
    struct Case {
        std::vector<uint8_t> head;
        RawKind kind;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 1, 0x67, 0x42}, RawKind::H264},                     // SPS
        {{0, 0, 1, 0x09, 0xF0, 0}, RawKind::H264},                     // access unit delimiter
        {{0, 0, 0, 1, 0x06, 0x05}, RawKind::H264},                     // SEI
        {{0, 0, 0, 1, 0x40, 0x01}, RawKind::None},                     // HEVC VPS
        {{0, 0, 1, 0x46, 0x01, 0x50}, RawKind::None},                  // HEVC access unit delimiter
        {{0, 0, 0, 1, 0x4E, 0x01}, RawKind::None},                     // HEVC SEI
        {{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}, RawKind::Audio},  // ADTS
        {{'R', 'I', 'F', 'F', 0, 0}, RawKind::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DetectRawBytes(c.head.data(), c.head.size()), c.kind) << int(c.head[3]);
    }
}
