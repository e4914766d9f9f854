// serve's HLS segmenter: where parts and segments are cut at the frame
// rates encoders use, what a blocking request may wait for, the window,
// new parameters and a source that goes away.
#include "serve/hls/hls_segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "enhanced_records.h"
#include "hls_media.h"
#include "output/enhanced_flv.h"

namespace flvtool {
namespace {

using testing_hls::Audio;
using testing_hls::Header;
using testing_hls::Video;

constexpr int64_t kWall = 1767225600000;  // 2026-01-01T00:00:00Z

// Feeds `seconds` of video at `fps` (a key frame a second, times rounded to
// the millisecond as FLV's are) and AAC at 44.1 kHz, from `fromMs`.
void Feed(HlsSegmenter& s, double fps, double seconds, uint32_t fromMs = 0, bool audio = true) {
    const int frames = static_cast<int>(std::lround(fps * seconds));
    const int perKey = static_cast<int>(std::lround(fps));
    int a = 0;
    for (int i = 0; i < frames; ++i) {
        const uint32_t ms = fromMs + static_cast<uint32_t>(std::lround(i * 1000.0 / fps));
        while (audio) {
            const uint32_t am = fromMs + static_cast<uint32_t>(std::lround(a * 1024000.0 / 44100));
            if (am > ms) break;
            s.Media(Audio(am), kWall + am);
            ++a;
        }
        s.Media(Video(ms, i % perKey == 0), kWall + ms);
    }
}

HlsSegmenter Started(HlsSettings settings = {}) {
    HlsSegmenter s(settings);
    const std::vector<uint8_t> h = Header();
    EXPECT_TRUE(s.Header(h.data(), h.size()));
    return s;
}

TEST(HlsSegmenter, PartsHoldTheSameFramesAndFitThePartTarget) {
    struct Case {
        double fps;
        uint32_t partTargetMs;  // announced
        size_t partsPerSegment;
    };
    for (const Case c : {Case{25, 201, 5}, Case{30, 201, 5}, Case{50, 201, 5}, Case{24, 209, 5},
                         Case{29.97, 201, 5}}) {
        SCOPED_TRACE(c.fps);
        HlsSegmenter s = Started();
        Feed(s, c.fps, 4.5);
        EXPECT_EQ(s.partTargetMs(), c.partTargetMs);
        EXPECT_EQ(s.targetDurationS(), 1u);
        size_t complete = 0;
        for (const HlsSegment& seg : s.segments()) {
            if (!seg.complete) continue;
            ++complete;
            EXPECT_NEAR(seg.durationMs, 1000, 1.0 + (c.fps == 29.97 ? 1 : 0));
            ASSERT_EQ(seg.parts.size(), c.partsPerSegment);
            for (size_t p = 0; p < seg.parts.size(); ++p) {
                EXPECT_LE(seg.parts[p].durationMs, s.partTargetMs());
                if (p + 1 < seg.parts.size()) {
                    EXPECT_GE(seg.parts[p].durationMs, 0.85 * s.partTargetMs());
                }
                EXPECT_EQ(seg.parts[p].independent, p == 0) << p;
            }
        }
        EXPECT_EQ(complete, 4u);
    }
}

TEST(HlsSegmenter, AGapInTheStreamNeverTakesAPartPastItsTarget) {
    // A file played again from its start: the next frame 64 ms after the
    // last, not 40; later a jump of two seconds.
    HlsSegmenter s = Started();
    Feed(s, 25, 1.0);
    Feed(s, 25, 1.0, 1024);
    Feed(s, 25, 1.5, 4024);
    for (const HlsSegment& seg : s.segments()) {
        for (const HlsPart& p : seg.parts) EXPECT_LE(p.durationMs, s.partTargetMs()) << seg.msn;
    }
    EXPECT_EQ(s.Find(0)->durationMs, 1001u);  // its last part cut to the part target
}

TEST(HlsSegmenter, ABlockingRequestWaitsForItsPartOrALaterOne) {
    HlsSegmenter s = Started();
    Feed(s, 25, 1.52);  // segment 0 and two parts of segment 1 complete
    EXPECT_EQ(s.Next().msn, 1u);
    EXPECT_EQ(s.Next().part, 2u);
    struct Case {
        uint64_t msn;
        int64_t part;
        bool reached;
    };
    for (const Case c : {Case{0, -1, true}, Case{1, -1, false}, Case{0, 4, true},
                         Case{0, 5, true},  // past segment 0's last: segment 1's first exists
                         Case{1, 0, true}, Case{1, 1, true}, Case{1, 2, false}, Case{2, -1, false},
                         Case{2, 0, false}}) {
        EXPECT_EQ(s.Reached(c.msn, c.part), c.reached) << c.msn << "." << c.part;
    }
}

TEST(HlsSegmenter, KeepsItsWindowAndTheInitSectionsItNeeds) {
    HlsSettings settings;
    settings.window = 3;
    HlsSegmenter s = Started(settings);
    Feed(s, 25, 6.0);
    ASSERT_EQ(s.segments().size(), 4u);  // three complete, the open one
    EXPECT_EQ(s.segments().front().msn, 2u);
    EXPECT_EQ(s.Find(1), nullptr);
    ASSERT_NE(s.Find(4), nullptr);
    EXPECT_TRUE(s.Find(4)->complete);
    uint64_t held = s.Init(0)->size();
    for (const HlsSegment& seg : s.segments()) held += seg.bytes;
    EXPECT_EQ(s.heldBytes(), held);
}

TEST(HlsSegmenter, NewParametersStartASegmentWithItsOwnInitSection) {
    HlsSegmenter s = Started();
    Feed(s, 25, 1.2);
    // The same stream header again changes nothing; a new AVC
    // configuration (another level) takes effect at the next key frame.
    const std::vector<uint8_t> same = Header();
    s.Header(same.data(), same.size());
    std::vector<uint8_t> config = testing_avc::Config(4);
    config[8] = 0x1F;
    const std::vector<uint8_t> tag = testing_hls::Tag(9, 1200, config);
    s.SequenceHeader(tag.data(), tag.size());
    Feed(s, 25, 1.0, 1200);  // (its key frame at 1200: the new segment)
    const auto& segments = s.segments();
    ASSERT_GE(segments.size(), 3u);
    EXPECT_FALSE(segments[1].discontinuity);
    EXPECT_EQ(segments[1].init, 0u);
    EXPECT_TRUE(segments[2].discontinuity);
    EXPECT_EQ(segments[2].init, 1u);
    EXPECT_EQ(s.tracks().videoCodec, "avc1.42c01f");
    ASSERT_NE(s.Init(1), nullptr);
    EXPECT_NE(*s.Init(0), *s.Init(1));
}

TEST(HlsSegmenter, ASourceThatGoesCompletesItsSegmentAndTheNextGoesOnInSequence) {
    HlsSegmenter s = Started();
    Feed(s, 25, 1.5);  // frames to 1480: parts 1.0, 1.1 complete, 1.2 open
    EXPECT_TRUE(s.Flush());
    EXPECT_EQ(s.Next().msn, 2u);
    const HlsSegment* flushed = s.Find(1);
    ASSERT_NE(flushed, nullptr);
    EXPECT_TRUE(flushed->complete);
    ASSERT_EQ(flushed->parts.size(), 3u);
    EXPECT_EQ(flushed->parts[2].durationMs, 120u);  // 1400 to 1480, and one frame
    // P-frames before the next key frame are not taken; it starts segment 2.
    s.Media(Video(5000, false), kWall + 5000);
    EXPECT_EQ(s.Next().msn, 2u);
    Feed(s, 25, 1.0, 5040);
    ASSERT_NE(s.Find(2), nullptr);
    EXPECT_FALSE(s.Find(2)->discontinuity);
    EXPECT_EQ(s.Find(2)->wallMs, kWall + 5040);
}

TEST(HlsSegmenter, ASegmentWithoutAKeyFrameStaysBounded) {
    // One key frame, then P-frames of 1 MB for ever.
    HlsSegmenter s = Started();
    s.Media(Video(0, true), kWall);
    for (uint32_t i = 1; i <= 60; ++i) s.Media(Video(i * 40, false, 0, 1u << 20), kWall + i * 40);
    EXPECT_LE(s.heldBytes(), HlsSegmenter::kMaxSegmentBytes + (4u << 20));
    ASSERT_NE(s.Find(0), nullptr);
    EXPECT_TRUE(s.Find(0)->complete);
    EXPECT_EQ(s.Next().msn, 1u);  // the next segment waits for a key frame
    Feed(s, 25, 2.0, 2440);       // key frames at 2440 and 3440: segment 1 between them
    ASSERT_NE(s.Find(1), nullptr);
    EXPECT_TRUE(s.Find(1)->complete);
}

TEST(HlsSegmenter, CarriesCompositionOffsetsAndCountsAudioBySamples) {
    HlsSegmenter s = Started();
    s.Media(Video(0, true, 80), kWall);
    s.Media(Audio(0), kWall);
    s.Media(Audio(23), kWall + 23);
    s.Media(Audio(46), kWall + 46);
    s.Media(Video(40, false, 40), kWall + 40);
    Feed(s, 25, 1.0, 80, false);
    s.Flush();
    const std::vector<uint8_t>& part = *s.Find(0)->parts[0].bytes;
    // The video trun (version 1): count, data offset, then duration, size,
    // flags, composition offset of each sample.
    auto find = [&](const char* type, size_t from) {
        for (size_t i = from; i + 4 <= part.size(); ++i) {
            if (std::memcmp(&part[i], type, 4) == 0) return i;
        }
        return part.size();
    };
    auto u32 = [&](size_t at) {
        return (uint32_t{part[at]} << 24) | (uint32_t{part[at + 1]} << 16) |
               (uint32_t{part[at + 2]} << 8) | part[at + 3];
    };
    const size_t video = find("trun", 0);
    ASSERT_LT(video, part.size());
    EXPECT_EQ(u32(video + 4), 0x01000F01u);
    EXPECT_EQ(u32(video + 16), 40u * 90);     // duration
    EXPECT_EQ(u32(video + 20), 100u);         // size
    EXPECT_EQ(u32(video + 24), 0x02000000u);  // a sync sample
    EXPECT_EQ(u32(video + 28), 80u * 90);     // composition offset
    EXPECT_EQ(u32(video + 40), 0x01010000u);
    EXPECT_EQ(u32(video + 44), 40u * 90);
    // The audio: three frames of 1024 samples from 0.
    const size_t tfdt = find("tfdt", video);
    ASSERT_LT(tfdt, part.size());
    EXPECT_EQ(u32(tfdt + 8), 0u);
    EXPECT_EQ(u32(tfdt + 12), 0u);
    const size_t audio = find("trun", tfdt);
    EXPECT_EQ(u32(audio + 8), 3u);
    EXPECT_EQ(u32(audio + 16), 1024u);
    EXPECT_EQ(u32(audio + 32), 1024u);
}

TEST(HlsSegmenter, AStreamOfAudioAloneIsCutByItsFrames) {
    HlsSegmenter s(HlsSettings{});
    std::vector<uint8_t> h = Header();
    // The file header says audio only; the AVC sequence header is left out.
    h[4] = 4;
    const std::vector<uint8_t> aacBody = {0xAF, 0, 0x12, 0x10};
    std::vector<uint8_t> audioOnly(h.begin(), h.begin() + 13);
    const std::vector<uint8_t> aac = testing_hls::Tag(8, 0, aacBody);
    audioOnly.insert(audioOnly.end(), aac.begin(), aac.end());
    ASSERT_TRUE(s.Header(audioOnly.data(), audioOnly.size()));
    for (int a = 0; a < 130; ++a) {
        const uint32_t ms = static_cast<uint32_t>(std::lround(a * 1024000.0 / 44100));
        s.Media(Audio(ms), kWall + ms);
    }
    EXPECT_EQ(s.partTargetMs(), 210u);  // 9 frames of 23.2 ms
    ASSERT_GE(s.segments().size(), 2u);
    const HlsSegment& first = s.segments().front();
    EXPECT_TRUE(first.complete);
    EXPECT_GE(first.durationMs, 975u);
    for (const HlsPart& p : first.parts) EXPECT_TRUE(p.independent);
}

TEST(HlsSegmenter, ReadsTheTracksAndLeavesMp3Out) {
    HlsTracks tracks;
    const std::vector<uint8_t> h = Header();
    ASSERT_TRUE(ReadHlsTracks(h.data(), h.size(), tracks));
    EXPECT_EQ(tracks.videoCodec, "avc1.42c00a");
    EXPECT_EQ(tracks.audioCodec, "mp4a.40.2");
    ASSERT_TRUE(tracks.video && tracks.audio);
    EXPECT_EQ(tracks.video->width, 64u);
    EXPECT_EQ(tracks.video->height, 64u);
    EXPECT_EQ(tracks.audio->sampleRate, 44100u);
    EXPECT_EQ(tracks.audio->channels, 2);
    // MP3: audio flagged, no AAC sequence header.
    const std::vector<uint8_t> mp3 = Header(false);
    std::vector<uint8_t> flagged = mp3;
    flagged[4] = 5;
    ASSERT_TRUE(ReadHlsTracks(flagged.data(), flagged.size(), tracks));
    EXPECT_TRUE(tracks.audioLeftOut);
    EXPECT_FALSE(tracks.audio);
    FlvSample sample;
    const TagPtr mp3Frame = testing_hls::Live(LiveTag::Kind::Audio, 0, false,
                                              testing_hls::Tag(8, 0, {0x2F, 0xFF, 0xFB, 0x90}));
    EXPECT_FALSE(ReadFlvSample(mp3Frame->bytes.data(), mp3Frame->bytes.size(), sample));
}

// HEVC, AV1, VP9 and Opus from enhanced FLV: the tracks and their RFC 6381
// names from the stream header (VP9's size from onMetaData), the samples
// from the tags (HEVC's composition time), and an init section whose
// sample entries name them.
TEST(HlsSegmenter, ReadsEnhancedCodecs) {
    struct Case {
        VideoCodec video;
        std::vector<uint8_t> record;
        bool opus;
        const char *videoCodec, *audioCodec, *entry, *config, *audioEntry;
    };
    const std::vector<Case> cases = {
        {VideoCodec::Hevc, records::kHevc, false, "hvc1.1.6.L60.90", "mp4a.40.2", "hvc1", "hvcC",
         "mp4a"},
        {VideoCodec::Av1, records::kAv1, true, "av01.0.00M.08", "opus", "av01", "av1C", "Opus"},
        {VideoCodec::Vp9, records::kVp9, true, "vp09.00.20.08", "opus", "vp09", "vpcC", "Opus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        VideoTrack video;
        video.codec = c.video;
        video.config = c.record;
        video.width = 320;
        video.height = 240;
        AudioTrack audio;
        if (c.opus) {
            audio.codec = AudioFormat::Opus;
            audio.config = records::kOpusHead;
        } else {
            audio.flags = 0xAF;
            audio.sequenceHeader = {0xAF, 0, 0x12, 0x10};
        }
        const std::vector<uint8_t> header = EnhancedStreamHeader(&video, &audio);
        HlsTracks tracks;
        ASSERT_TRUE(ReadHlsTracks(header.data(), header.size(), tracks));
        EXPECT_EQ(tracks.videoCodec, c.videoCodec);
        EXPECT_EQ(tracks.audioCodec, c.audioCodec);
        ASSERT_TRUE(tracks.video && tracks.audio);
        EXPECT_EQ(tracks.video->width, 320u);
        EXPECT_EQ(tracks.video->height, 240u);
        EXPECT_EQ(tracks.audio->sampleRate, c.opus ? 48000u : 44100u);

        std::vector<uint8_t> tag;
        const std::vector<uint8_t> frame = {0, 0, 0, 2, 0x26, 0x01};
        EnhancedVideoTag(tag, 40, c.video, true, 80, frame.data(), frame.size());
        FlvSample sample;
        ASSERT_TRUE(ReadFlvSample(tag.data(), tag.size(), sample));
        EXPECT_TRUE(sample.video && sample.keyFrame);
        EXPECT_EQ(sample.compositionMs, c.video == VideoCodec::Hevc ? 80 : 0);
        EXPECT_EQ(std::vector<uint8_t>(sample.data, sample.data + sample.size), frame);
        const std::vector<uint8_t> packet = {0xF8, 0xB4, 0xAF};  // CELT 20 ms
        AudioTag(tag, 40, audio, packet.data(), packet.size());
        ASSERT_TRUE(ReadFlvSample(tag.data(), tag.size(), sample));
        EXPECT_FALSE(sample.video);
        EXPECT_EQ(std::vector<uint8_t>(sample.data, sample.data + sample.size), packet);
        VideoSequenceStartTag(tag, 0, video);
        EXPECT_FALSE(ReadFlvSample(tag.data(), tag.size(), sample));

        const std::vector<uint8_t> init = WriteInitSection(&*tracks.video, &*tracks.audio);
        auto has = [&init](const char* type) {
            return std::search(init.begin(), init.end(), type, type + 4) != init.end();
        };
        EXPECT_TRUE(has(c.entry));
        EXPECT_TRUE(has(c.config));
        EXPECT_TRUE(has(c.audioEntry));
        if (c.opus) {
            EXPECT_TRUE(has("dOps"));
        }
    }
    const std::vector<uint8_t> celt20 = {0xF8}, silk60x2 = {0x1A}, code3 = {0xFB, 0x03};
    EXPECT_EQ(OpusPacketSamples(celt20.data(), 1), 960u);
    EXPECT_EQ(OpusPacketSamples(silk60x2.data(), 1), 2u * 2880u);
    EXPECT_EQ(OpusPacketSamples(code3.data(), 2), 3u * 960u);
}

}  // namespace
}  // namespace flvtool
