#include "serve/stream/stream_meter.h"

#include <algorithm>

namespace flvtool {
namespace {

std::string AudioCodecId(const AudioTrack& audio) {
    if (audio.codec == AudioFormat::Opus) return "opus";
    const uint8_t flags = audio.flags;
    switch (flags >> 4) {  // SoundFormat
        case 10:
            return "aac";
        case 2:
            return "mp3";
        default:
            return "audio format " + std::to_string(flags >> 4);
    }
}

}  // namespace

void StreamMeter::SetTracks(const VideoTrack* video, const AudioTrack* audio) {
    hasVideo_ = video != nullptr;
    videoCodec_ = video != nullptr ? CodecId(video->codec) : "";
    audioCodec_ = audio != nullptr ? AudioCodecId(*audio) : "";
}

void StreamMeter::Measure(const LiveTag& tag) {
    using Kind = LiveTag::Kind;
    const bool key = tag.kind == Kind::Video && tag.keyFrame;
    if (!windowOpen_) {
        windowOpen_ = true;
        windowStartMs_ = gopStartMs_ = tag.flowMs;
    }
    // Tags go out in the order they came, and over MPEG-TS (SRT) a track's
    // frames may come a little behind the other's: a tag earlier than
    // where the window or the GOP began counts as at its start, not as one
    // 49 days on.
    const uint32_t span =
        static_cast<uint32_t>(std::max<int64_t>(0, MsBetween(tag.flowMs, windowStartMs_)));
    const bool close = hasVideo_ ? (key && span > 0) || span >= 5000 : span >= 1000;
    const uint32_t gopSpan =
        static_cast<uint32_t>(std::max<int64_t>(0, MsBetween(tag.flowMs, gopStartMs_)));
    if (close) {
        bitsPerSecond_ = static_cast<double>(windowBytes_) * 8000.0 / span;
        if (hasVideo_) frameRate_ = static_cast<double>(windowFrames_) * 1000.0 / span;
        windowBytes_ = windowFrames_ = 0;
        windowStartMs_ = tag.flowMs;
    }
    if (hasVideo_ && key && gopSpan > 0) {
        gopFrames_ = static_cast<uint32_t>(gopFramesSoFar_);
        gopMs_ = gopSpan;
        gopFramesSoFar_ = 0;
        gopStartMs_ = tag.flowMs;
    } else if (hasVideo_ && gopSpan > gopMs_) {
        gopFrames_ = static_cast<uint32_t>(gopFramesSoFar_);
        gopMs_ = gopSpan;
    }
    windowBytes_ += tag.bytes.size();
    if (tag.kind == Kind::Video) {
        ++windowFrames_;
        ++gopFramesSoFar_;
    }
}

void StreamMeter::Fill(StreamStatus& s) const {
    s.videoCodec = videoCodec_;
    s.audioCodec = audioCodec_;
    s.width = width_;
    s.height = height_;
    s.frameRate = frameRate_;
    s.bitsPerSecond = bitsPerSecond_;
    s.gopFrames = gopFrames_;
    s.gopMs = gopMs_;
}

}  // namespace flvtool
