// Muxes an H.264 elementary stream and/or an audio stream into FLV through
// the library's public interface.
#ifndef FLVPACK_TOOLS_MUX_H
#define FLVPACK_TOOLS_MUX_H

#include <cstdint>
#include <string>
#include <vector>

namespace flvtool {

struct FrameRate {
    uint64_t num = 0;  // frames per `den` seconds
    uint64_t den = 1;
    bool valid() const { return num != 0 && den != 0; }
    double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// "25", "29.97", "30000/1001"; false when it is none of these or not > 0.
bool ParseFrameRate(const std::string& text, FrameRate& out);

// From one frame a minute to 1000 frames a second: what a stream's timing
// or --fps may say. (Beyond, frames would share tag times.)
inline bool PlausibleFrameRate(const FrameRate& r) {
    return r.valid() && r.num * 60 >= r.den && r.num <= r.den * 1000;
}

struct MuxOptions {
    std::string videoPath;  // --video: H.264 Annex B; "-" standard input
    std::string audioPath;  // --audio: AAC (ADTS) or MP3; "-" standard input
    // -i: elementary streams by their content, anything else through
    // libavformat (containers, live URLs); "-" standard input.
    std::vector<std::string> inputs;
    bool noVideo = false;      // -vn
    bool noAudio = false;      // -an
    std::string outputPath;    // "-" for standard output; rtmp:// publishes
    bool realtime = false;     // send files at their own pace (always for rtmp://)
    int64_t timeOffsetMs = 0;  // added to every tag time
    FrameRate fps;             // invalid: from the SPS, else 25
    bool progress = false;     // progress line on standard error
};

struct MuxSummary {
    uint64_t tags = 0;
    uint64_t videoTags = 0;
    uint64_t audioTags = 0;
    uint64_t keyFrames = 0;
    uint64_t bytes = 0;
    double duration = 0;   // seconds
    bool stopped = false;  // a live recording ended by Ctrl-C
    std::vector<std::string> warnings;
};

// On failure returns false with one line in `error`; no output file is left.
bool Mux(const MuxOptions& options, MuxSummary& summary, std::string& error);

}  // namespace flvtool

#endif
