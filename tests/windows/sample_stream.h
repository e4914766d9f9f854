// The stream the Windows host tests describe: 1280x720 H.264 at 1000 kbit/s
// with its SPS and PPS, and AAC (AudioSpecificConfig 12 10). No library
// header beyond flvpack.h: the MSVC-ABI host has no C runtime.
#ifndef FLVPACK_TESTS_WINDOWS_SAMPLE_STREAM_H
#define FLVPACK_TESTS_WINDOWS_SAMPLE_STREAM_H

#include "flvpack.h"

namespace sample {

const uint8_t kSps[] = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
const uint8_t kPps[] = {0x68, 0xEB, 0xE3, 0xCB};
const uint8_t kAac[] = {0xAF, 0x00, 0x12, 0x10};

inline StreamInfo Info() {
    StreamInfo info;
    uint8_t* raw = reinterpret_cast<uint8_t*>(&info);
    for (unsigned i = 0; i < sizeof info; ++i) raw[i] = 0;
    info.width = 1280;
    info.height = 720;
    info.videoDataRate = 1000;
    info.sps = kSps;
    info.spsLength = sizeof kSps;
    info.pps = kPps;
    info.ppsLength = sizeof kPps;
    info.audioHeader = kAac;
    info.audioHeaderLength = sizeof kAac;
    info.audioTagFlags = 0xAF;
    return info;
}

}  // namespace sample

#endif
