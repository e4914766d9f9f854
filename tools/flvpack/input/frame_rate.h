// Video frame rates as the command takes them (--fps) and as streams state
// them (the SPS's timing information).
#ifndef FLVPACK_TOOLS_INPUT_FRAME_RATE_H
#define FLVPACK_TOOLS_INPUT_FRAME_RATE_H

#include <cstdint>
#include <string>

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

}  // namespace flvtool

#endif
