/*
 * Reads an FLV file into memory and walks its tags once, recording place, time and kind for each.
 * Coded video frames also get a running number and a hash of their last bytes, by which a viewer's
 * bytes lead back to the frame. The index is meant for use after Load has returned true.
 */
#include "flv_source.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace livebench {

// The result depends on byte order and count, so both sides must hash the same length of tail.
uint64_t FrameKey(const uint8_t* tail, size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= tail[i];
        h *= 1099511628211ull;
    }
    return h;
}

static uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

bool FlvSource::Load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // 13 bytes are the 9-byte FLV header and the 4-byte PreviousTagSize0.
    if (bytes.size() < 13 || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V') {
        error = path + ": not an FLV file";
        return false;
    }
    headerSize = 13;
    size_t at = headerSize;
    while (at + kFlvTagHeaderSize + 4 <= bytes.size()) {
        const uint8_t* h = &bytes[at];
        const size_t body = Be24(h + 1);
        // A tag cut off at the end of the file ends the walk without an error; the tags before it
        // stay.
        if (at + kFlvTagHeaderSize + body + 4 > bytes.size()) break;
        SourceTag t{};
        t.offset = at;
        t.size = kFlvTagHeaderSize + body + 4;
        t.type = h[0] & 0x1F;
        // The fourth time byte holds the top 8 bits: 00 00 10 and then 01 give 0x01000010.
        t.time = Be24(h + 4) | uint32_t(h[7]) << 24;
        t.frame = -1;
        const uint8_t* b = h + kFlvTagHeaderSize;
        if (t.type == kFlvTagScript) {
            t.header = true;
        } else if (t.type == kFlvTagVideo && body >= 5) {
            // Enhanced RTMP (HEVC, AV1, VP9): IsExHeader | FrameType << 4 |
            // PacketType, then a FourCC; frames are CodedFrames (1) and
            // CodedFramesX (3). Otherwise AVC's AVCPacketType.
            const bool ex = (b[0] & 0x80) != 0;
            const uint8_t packetType = ex ? b[0] & 0x0F : b[1];
            t.header = packetType == 0;
            if (packetType == 1 || (ex && packetType == 3)) {
                // The mask drops the IsExHeader bit, so 0x17 and 0x90 both yield frame type 1, a
                // key frame.
                t.key = ((b[0] >> 4) & 0x07) == 1;
                t.frame = static_cast<int>(frameTag.size());
                const size_t n = std::min(body, kFrameKeyBytes);
                const uint64_t key = FrameKey(b + body - n, n);
                // A repeated key would name two frames, so the file is refused.
                if (!frameByKey.emplace(key, t.frame).second) {
                    error = path + ": two video frames end alike (frame " +
                            std::to_string(t.frame) + "); use a moving picture";
                    return false;
                }
                // tags.size() is this tag's index because the tag itself is pushed further down.
                frameTag.push_back(static_cast<int>(tags.size()));
                frameKey.push_back(t.key);
            }
        } else if (t.type == kFlvTagAudio && body >= 2) {
            // AAC's AACPacketType 0; enhanced audio's (Opus) SequenceStart.
            t.header = ((b[0] >> 4) == 10 && b[1] == 0) || b[0] == 0x90;
        }
        duration = std::max(duration, t.time);
        tags.push_back(t);
        at += t.size;
    }
    if (frameTag.empty()) {
        error = path + ": no video frames";
        return false;
    }
    return true;
}

}  // namespace livebench
