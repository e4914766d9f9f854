// Enhanced FLV as the command writes it for HEVC, AV1, VP9 and Opus: the
// tags byte for byte, and a TagWriter's stream of them (the header a
// player reads first, the frames on the stream's clock, a new record in
// mid-stream, codecs that cannot change).
#include "output/enhanced_flv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enhanced_records.h"
#include "input/host_clock.h"
#include "output/flv_stream.h"
#include "output/tag_writer.h"

namespace flvtool {
namespace {

TEST(EnhancedFlv, TagsByteForByte) {
    const std::vector<uint8_t> frame = {0xAA, 0xBB};
    struct Case {
        const char* name;
        VideoCodec codec;
        bool key;
        // Composition time in ms, signed: -40 is written in 24 bits as FF FF D8.
        int32_t ct;
        std::vector<uint8_t> body;  // what follows the tag header
    };
    const std::vector<Case> cases = {
        // CodedFrames with CompositionTime 80 (SI24); CodedFramesX when 0.
        {"HEVC B-frames",
         VideoCodec::Hevc,
         true,
         80,
         {0x91, 'h', 'v', 'c', '1', 0x00, 0x00, 0x50, 0xAA, 0xBB}},
        {"HEVC negative",
         VideoCodec::Hevc,
         false,
         -40,
         {0xA1, 'h', 'v', 'c', '1', 0xFF, 0xFF, 0xD8, 0xAA, 0xBB}},
        {"HEVC no reorder", VideoCodec::Hevc, false, 0, {0xA3, 'h', 'v', 'c', '1', 0xAA, 0xBB}},
        // AV1 and VP9 have no composition time.
        {"AV1 key", VideoCodec::Av1, true, 0, {0x91, 'a', 'v', '0', '1', 0xAA, 0xBB}},
        {"VP9 inter", VideoCodec::Vp9, false, 0, {0xA1, 'v', 'p', '0', '9', 0xAA, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> tag;
        // All four bytes of the time differ, so their order shows: FLV writes the low 24 bits
        // first, 02 03 04, and then the top byte, 01.
        EnhancedVideoTag(tag, 0x01020304, c.codec, c.key, c.ct, frame.data(), frame.size());
        // The bodies here are at most ten bytes, so the low byte of each size field is enough and
        // the others stay 0.
        const auto size = static_cast<uint8_t>(c.body.size());
        std::vector<uint8_t> want = {9, 0, 0, size, 0x02, 0x03, 0x04, 0x01, 0, 0, 0};
        want.insert(want.end(), c.body.begin(), c.body.end());
        // The closing size counts the 11-byte tag header and the body, but not itself: a body of
        // 10 gives 21.
        want.insert(want.end(), {0, 0, 0, static_cast<uint8_t>(11 + size)});
        EXPECT_EQ(tag, want);
    }
    AudioTrack opus;
    opus.codec = AudioFormat::Opus;
    opus.config = records::kOpusHead;
    std::vector<uint8_t> tag;
    AudioTag(tag, 20, opus, frame.data(), frame.size());
    // The data size 7 is one flag byte, four of "Opus" and the two of the frame; the closing size
    // is 11 + 7 = 18.
    EXPECT_EQ(tag, (std::vector<uint8_t>{8,    0,   0,   7,   0,   0,    20,   0, 0, 0, 0,
                                         0x91, 'O', 'p', 'u', 's', 0xAA, 0xBB, 0, 0, 0, 18}));
    AudioTrack aac;
    // For AAC the track's flags byte opens the body and 0x01 follows it, marking a raw frame as
    // opposed to the 0x00 of a sequence header. That makes 2 + 2 = 4 bytes of data.
    aac.flags = 0xAF;
    AudioTag(tag, 20, aac, frame.data(), frame.size());
    EXPECT_EQ(tag, (std::vector<uint8_t>{8, 0, 0, 4, 0, 0, 20, 0, 0, 0, 0, 0xAF, 0x01, 0xAA, 0xBB,
                                         0, 0, 0, 15}));
}

// Keeps a copy of each piece in the order it was put. Put always succeeds, so a failed call in
// these tests comes from the writer and not from its sink.
class Capture : public TagSink {
public:
    struct Piece {
        Kind kind;
        bool key;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces;
    bool Put(Kind kind, bool keyFrame, const uint8_t* data, size_t size, std::string&) override {
        pieces.push_back({kind, keyFrame, std::vector<uint8_t>(data, data + size)});
        return true;
    }
};

// Gives -1 both when the header cannot be split and when the name is missing. None of the values
// expected below is -1, so either one fails the comparison.
double MetadataOf(const std::vector<uint8_t>& header, const char* name) {
    StreamHeaderParts parts;
    std::string why;
    double v = -1;
    if (!SplitStreamHeader(header.data(), header.size(), parts, why) ||
        !MetadataNumber(parts.metadata, name, v)) {
        return -1;
    }
    return v;
}

TEST(EnhancedFlv, TagWriterStream) {
    VideoTrack hevc;
    hevc.codec = VideoCodec::Hevc;
    hevc.config = records::kHevc;
    hevc.width = 320;
    hevc.height = 240;
    AudioTrack aac;
    aac.flags = 0xAF;
    aac.sequenceHeader = {0xAF, 0x00, 0x11, 0x90};
    Capture sink;
    TagCounts counts;
    TagWriter writer(sink, counts);
    std::string error;
    ASSERT_TRUE(writer.WriteHeader(&hevc, &aac, error)) << error;
    ASSERT_EQ(sink.pieces.size(), 1u);
    const std::vector<uint8_t> header = sink.pieces[0].bytes;  // (a copy: pieces grows)
    EXPECT_EQ(header[4], kFlvHasAudio | kFlvHasVideo);
    StreamHeaderParts parts;
    ASSERT_TRUE(SplitStreamHeader(header.data(), header.size(), parts, error)) << error;
    // Despite its name, this part holds the sequence start of whichever video codec the stream
    // has, here HEVC.
    ASSERT_TRUE(parts.avcSequenceHeader);
    ASSERT_TRUE(parts.audioSequenceHeader);
    // The sequence start: key frame, PacketType 0, "hvc1", the record.
    std::vector<uint8_t> start(parts.avcSequenceHeader.data + kFlvTagHeaderSize,
                               parts.avcSequenceHeader.data + parts.avcSequenceHeader.size - 4);
    std::vector<uint8_t> want = {0x90, 'h', 'v', 'c', '1'};
    want.insert(want.end(), records::kHevc.begin(), records::kHevc.end());
    EXPECT_EQ(start, want);
    EXPECT_EQ(MetadataOf(header, "videocodecid"), 0x68766331);
    // 10 is AAC's number in FLV, the same as the upper four bits of the flags byte 0xAF.
    EXPECT_EQ(MetadataOf(header, "audiocodecid"), 10);
    EXPECT_EQ(MetadataOf(header, "width"), 320);
    EXPECT_EQ(MetadataOf(header, "height"), 240);
    EXPECT_EQ(writer.CurrentHeader(), header);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(writer.PictureSize(w, h));
    EXPECT_EQ(w, 320u);

    // Frames on the writer's clock: the first at 0, B-frames' offsets.
    std::vector<uint8_t> data = {0, 0, 0, 2, 0x26, 0x01};
    MediaPacket key;
    key.video = key.keyFrame = true;
    key.data = data.data();
    key.size = data.size();
    // The input's clock starts well away from 0, so the times checked below show that the writer
    // counts from the first packet: 5000 ms becomes 0 and 5021 becomes 21.
    const int64_t t0 = 5000 * kUnitsPerMs;
    ASSERT_TRUE(writer.Write(key, t0, t0 + 80 * kUnitsPerMs, "in", error)) << error;
    MediaPacket sound;
    sound.data = data.data();
    sound.size = 2;
    ASSERT_TRUE(writer.Write(sound, t0 + 21 * kUnitsPerMs, t0 + 21 * kUnitsPerMs, "in", error));
    ASSERT_EQ(sink.pieces.size(), 3u);
    EXPECT_EQ(sink.pieces[1].kind, TagSink::Kind::Video);
    EXPECT_TRUE(sink.pieces[1].key);
    EXPECT_EQ(TagTime(sink.pieces[1].bytes.data()), 0u);
    // These eight bytes follow the 11-byte tag header: the flag byte, the FourCC and the
    // composition time, which is the 80 ms between decoding and presentation.
    EXPECT_EQ(
        std::vector<uint8_t>(sink.pieces[1].bytes.begin() + 11, sink.pieces[1].bytes.begin() + 19),
        (std::vector<uint8_t>{0x91, 'h', 'v', 'c', '1', 0, 0, 80}));
    EXPECT_EQ(TagTime(sink.pieces[2].bytes.data()), 21u);
    EXPECT_EQ(sink.pieces[2].bytes[11], 0xAF);
    EXPECT_EQ(counts.videoTags, 1u);
    EXPECT_EQ(counts.keyFrames, 1u);

    // A new record: a sequence start at its time, and the header a later
    // viewer gets has it; the same record again puts nothing.
    VideoTrack changed = hevc;
    // One flipped bit makes the record differ while the codec and the picture size stay the same.
    changed.config.back() ^= 1;
    // The audio track is passed unchanged, so only one piece is added, the video's sequence start.
    ASSERT_TRUE(writer.ChangeTracks(&changed, &aac, t0 + 40 * kUnitsPerMs, "in", error)) << error;
    ASSERT_EQ(sink.pieces.size(), 4u);
    EXPECT_EQ(sink.pieces[3].kind, TagSink::Kind::SequenceHeader);
    EXPECT_EQ(TagTime(sink.pieces[3].bytes.data()), 40u);
    // Compares just the last byte of the closing size, which works while the tag before it is at
    // most 255 bytes long.
    EXPECT_EQ(sink.pieces[3].bytes.back() - 0, sink.pieces[3].bytes.size() - 4);
    ASSERT_TRUE(writer.ChangeTracks(&changed, &aac, t0 + 80 * kUnitsPerMs, "in", error));
    EXPECT_EQ(sink.pieces.size(), 4u);
    // The copy taken at the start still has the first record, so a difference here means the
    // stored header was rebuilt.
    EXPECT_NE(writer.CurrentHeader(), header);

    // Codecs stay those the stream began with.
    VideoTrack av1;
    av1.codec = VideoCodec::Av1;
    av1.config = records::kAv1;
    EXPECT_FALSE(writer.ChangeTracks(&av1, &aac, t0, "in", error));
    // A VideoTrack left at its defaults stands for H.264.
    VideoTrack avc;
    EXPECT_FALSE(writer.ChangeTracks(&avc, &aac, t0, "in", error));
    EXPECT_NE(error.find("codecs changed"), std::string::npos) << error;

    // Opus goes with the enhanced video codecs, not with H.264.
    AudioTrack opus;
    opus.codec = AudioFormat::Opus;
    opus.config = records::kOpusHead;
    Capture other;
    TagWriter h264(other, counts);
    EXPECT_FALSE(h264.WriteHeader(&avc, &opus, error));
    TagWriter vp9(other, counts);
    VideoTrack vp;
    vp.codec = VideoCodec::Vp9;
    vp.config = records::kVp9;
    ASSERT_TRUE(vp9.WriteHeader(&vp, &opus, error)) << error;
    // Both writers share this sink, so the header wanted is the last piece in it.
    EXPECT_EQ(MetadataOf(other.pieces.back().bytes, "audiocodecid"), 0x4F707573);  // "Opus"
}

}  // namespace
}  // namespace flvtool
