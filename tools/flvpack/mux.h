// Muxes an H.264 elementary stream and/or an audio stream into FLV through
// the library's public interface.
#ifndef FLVPACK_TOOLS_MUX_H
#define FLVPACK_TOOLS_MUX_H

#include <cstdint>
#include <string>
#include <vector>

#include "input/frame_rate.h"
#include "output/tag_writer.h"

namespace flvtool {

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
    bool insecure = false;     // rtmps://: the server's certificate not checked
    int64_t timeOffsetMs = 0;  // added to every tag time
    FrameRate fps;             // invalid: from the SPS, else 25
    bool progress = false;     // progress line on standard error
};

struct MuxSummary {
    TagCounts counts;
    uint64_t bytes = 0;
    double duration = 0;   // seconds
    bool stopped = false;  // a live recording ended by Ctrl-C
    std::vector<std::string> warnings;
};

// On failure returns false with one line in `error`; no output file is left.
bool Mux(const MuxOptions& options, MuxSummary& summary, std::string& error);

}  // namespace flvtool

#endif
