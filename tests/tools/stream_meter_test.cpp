// What /streams shows of a stream's media, from tags as they go out.
#include "serve/stream/stream_meter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvtool {
namespace {

LiveTag Tag(LiveTag::Kind kind, uint32_t ms, size_t bytes, bool key = false) {
    LiveTag t;
    t.kind = kind;
    t.flowMs = ms;
    t.keyFrame = key;
    t.bytes.assign(bytes, 0);
    return t;
}

// `seconds` of video at 25 fps, 1000 bytes a frame, a key frame every
// `gopMs`; then the status.
StreamStatus Video(uint32_t seconds, uint32_t gopMs) {
    StreamMeter meter;
    const VideoTrack video;
    meter.SetTracks(&video, nullptr);
    for (uint32_t ms = 0; ms <= seconds * 1000; ms += 40) {
        meter.Measure(Tag(LiveTag::Kind::Video, ms, 1000, ms % gopMs == 0));
    }
    StreamStatus s;
    meter.Fill(s);
    return s;
}

TEST(StreamMeter, RatesOverTheLatestGop) {
    struct Case {
        std::string name;
        uint32_t seconds, gopMs;
        uint32_t gopFrames, gopLengthMs;
        double frameRate, bitsPerSecond;
    };
    const std::vector<Case> cases = {
        {"a key frame a second", 3, 1000, 25, 1000, 25, 200000},
        {"a key frame every 2 s", 6, 2000, 50, 2000, 25, 200000},
        // Longer than 5 s: the rates over 5 s windows; the GOP's length so
        // far once it outlasts the one before.
        {"one GOP of 12 s so far", 12, 60000, 300, 12000, 25, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamStatus s = Video(c.seconds, c.gopMs);
        EXPECT_EQ(s.videoCodec, "h264");
        EXPECT_EQ(s.gopFrames, c.gopFrames);
        EXPECT_EQ(s.gopMs, c.gopLengthMs);
        EXPECT_DOUBLE_EQ(s.frameRate, c.frameRate);
        EXPECT_DOUBLE_EQ(s.bitsPerSecond, c.bitsPerSecond);
    }
}

// In arrival order, as MPEG-TS over SRT gives them: each video frame
// followed by audio of a little before it. The rates and the GOP are
// those of the video, not of a span that went back.
TEST(StreamMeter, AudioALittleBehind) {
    StreamMeter meter;
    const VideoTrack video;
    AudioTrack aac;
    aac.flags = 0xAF;
    meter.SetTracks(&video, &aac);
    for (uint32_t ms = 40; ms <= 3000; ms += 40) {
        meter.Measure(Tag(LiveTag::Kind::Video, ms, 1000, ms % 1000 == 0));
        meter.Measure(Tag(LiveTag::Kind::Audio, ms - 30, 0));
    }
    StreamStatus s;
    meter.Fill(s);
    EXPECT_EQ(s.gopFrames, 25u);
    EXPECT_EQ(s.gopMs, 1000u);
    EXPECT_DOUBLE_EQ(s.frameRate, 25);
    EXPECT_DOUBLE_EQ(s.bitsPerSecond, 200000);
}

TEST(StreamMeter, AudioOnlyOverOneSecond) {
    StreamMeter meter;
    AudioTrack aac;
    aac.flags = 0xAF;
    meter.SetTracks(nullptr, &aac);
    for (uint32_t ms = 0; ms <= 2000; ms += 20) meter.Measure(Tag(LiveTag::Kind::Audio, ms, 250));
    StreamStatus s;
    meter.Fill(s);
    EXPECT_EQ(s.videoCodec, "");
    EXPECT_EQ(s.audioCodec, "aac");
    EXPECT_DOUBLE_EQ(s.bitsPerSecond, 100000);  // 50 frames of 250 bytes a second
    EXPECT_EQ(s.gopMs, 0u);
    EXPECT_DOUBLE_EQ(s.frameRate, 0);
}

TEST(StreamMeter, CodecsByFfmpegsNames) {
    struct Case {
        VideoCodec video;
        AudioFormat audio;
        uint8_t flags;
        const char *videoName, *audioName;
    };
    const std::vector<Case> cases = {
        {VideoCodec::H264, AudioFormat::Legacy, 0xAF, "h264", "aac"},
        {VideoCodec::H264, AudioFormat::Legacy, 0x2F, "h264", "mp3"},
        {VideoCodec::Hevc, AudioFormat::Legacy, 0xAF, "hevc", "aac"},
        {VideoCodec::Av1, AudioFormat::Opus, 0x90, "av1", "opus"},
        {VideoCodec::Vp9, AudioFormat::Opus, 0x90, "vp9", "opus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.videoName);
        VideoTrack video;
        video.codec = c.video;
        AudioTrack audio;
        audio.codec = c.audio;
        audio.flags = c.flags;
        StreamMeter meter;
        meter.SetTracks(&video, &audio);
        StreamStatus s;
        meter.Fill(s);
        EXPECT_EQ(s.videoCodec, c.videoName);
        EXPECT_EQ(s.audioCodec, c.audioName);
    }
}

}  // namespace
}  // namespace flvtool
