// What the statistics pages (/streams, /metrics) show of a stream's media,
// measured from its tags as they go out: the picture, the frame and bit
// rates over the latest GOP (over the latest 5 s when a GOP lasts longer,
// 1 s for audio only), and the GOP's length (or the length so far of one
// that has not ended and is longer).
//
// Not thread-safe: the stream holds its lock around it.
#ifndef FLVPACK_TOOLS_SERVE_STREAM_METER_H
#define FLVPACK_TOOLS_SERVE_STREAM_METER_H

#include <cstdint>
#include <string>

#include "input/packet_source.h"
#include "serve/stream/live_tag.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

class StreamMeter {
public:
    // The tracks, as the first source has them: their codecs by FFmpeg's
    // names ("h264", "hevc", "av1", "vp9"; "aac", "mp3", "opus").
    void SetTracks(const VideoTrack* video, const AudioTrack* audio);
    void SetPicture(uint32_t width, uint32_t height) { width_ = width, height_ = height; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // A media tag that goes out, on its time without the timeline's gaps
    // (LiveTag::flowMs).
    void Measure(const LiveTag& tag);
    // Into the status: codecs, picture, rates, GOP.
    void Fill(StreamStatus& status) const;

private:
    bool hasVideo_ = false;
    std::string videoCodec_, audioCodec_;
    uint32_t width_ = 0, height_ = 0;
    double frameRate_ = 0, bitsPerSecond_ = 0;
    uint32_t gopFrames_ = 0, gopMs_ = 0;
    // The window being measured and the GOP so far.
    bool windowOpen_ = false;
    uint32_t windowStartMs_ = 0, gopStartMs_ = 0;
    uint64_t windowBytes_ = 0, windowFrames_ = 0, gopFramesSoFar_ = 0;
};

}  // namespace flvtool

#endif
