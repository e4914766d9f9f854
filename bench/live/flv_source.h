// The benchmark's source: one FLV file held in memory, its tags indexed,
// and each video frame known by the tail of its body.
//
// A server may rewrite a tag's header (its own times, its own sizes of
// headers) but not the coded picture: the last bytes of the last NAL unit
// of a frame are the same wherever the frame went, and with a moving test
// pattern no two frames share them. That makes them a frame number that a
// viewer can read back without decoding anything.
#ifndef FLVPACK_BENCH_LIVE_FLV_SOURCE_H
#define FLVPACK_BENCH_LIVE_FLV_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "output/flv_stream.h"

namespace livebench {

using flvtool::kFlvTagAudio;
using flvtool::kFlvTagHeaderSize;
using flvtool::kFlvTagScript;
using flvtool::kFlvTagVideo;
constexpr size_t kFrameKeyBytes = 32;  // the tail of a body that names it

// FNV-1a over the last kFrameKeyBytes (or fewer) bytes of a body.
uint64_t FrameKey(const uint8_t* tail, size_t n);

struct SourceTag {
    size_t offset;  // of the tag header in the file
    size_t size;    // header + body + PreviousTagSize
    uint8_t type;
    uint32_t time;  // ms
    bool key;       // a video key frame (not a sequence header)
    bool header;    // script data or a sequence header
    int frame;      // index among the video frames, or -1
};

struct FlvSource {
    std::vector<uint8_t> bytes;  // the whole file
    size_t headerSize = 0;       // FLV header + PreviousTagSize0
    std::vector<SourceTag> tags;
    std::vector<int> frameTag;  // video frame index -> tag index
    std::vector<bool> frameKey;
    std::unordered_map<uint64_t, int> frameByKey;
    uint32_t duration = 0;  // ms, the last tag's time

    bool Load(const std::string& path, std::string& error);
    // The frame a video body's tail names, or -1.
    int Frame(uint64_t key) const {
        auto it = frameByKey.find(key);
        return it == frameByKey.end() ? -1 : it->second;
    }
};

}  // namespace livebench

#endif
