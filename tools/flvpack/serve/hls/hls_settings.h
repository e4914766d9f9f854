// How a stream's HLS is cut (--hls-segment, --hls-part, --hls-window).
#ifndef FLVPACK_TOOLS_SERVE_HLS_SETTINGS_H
#define FLVPACK_TOOLS_SERVE_HLS_SETTINGS_H

#include <cstdint>

namespace flvtool {

struct HlsSettings {
    bool enabled = true;        // --hls off: none
    uint32_t segmentMs = 1000;  // the target: segments cut at the first key frame after it
    uint32_t partMs = 200;      // 0: plain HLS, one fragment per segment
    uint32_t window = 7;        // complete segments kept
};

}  // namespace flvtool

#endif
