/*
 * Checks the framing of an FLV byte stream by stepping from tag to tag: past the fixed 13 bytes at
 * the front, DataSize locates a tag's trailing size field, and the next tag starts right behind
 * that. Bounds are tested before the bytes they cover are read. The first error ends the walk,
 * with the tags accepted so far left in the output.
 */
#include "flv_reader.h"

namespace flvtest {
namespace {
uint32_t Be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
}  // namespace

bool WalkFlv(const std::vector<uint8_t>& s, std::vector<FlvTag>& tags, std::string& error) {
    tags.clear();
    if (s.size() < 13 || s[0] != 'F' || s[1] != 'L' || s[2] != 'V' || s[3] != 1) {
        error = "no FLV file header";
        return false;
    }
    const uint32_t dataOffset = Be(&s[5], 4);
    if (dataOffset != 9 || Be(&s[9], 4) != 0) {
        error = "bad DataOffset or PreviousTagSize0";
        return false;
    }
    size_t pos = 13;
    while (pos < s.size()) {
        // 15 is an 11-byte tag header plus the 4-byte size that follows even an empty body.
        if (s.size() - pos < 15) {
            error = "truncated tag at " + std::to_string(pos);
            return false;
        }
        FlvTag tag{};
        tag.type = s[pos];
        tag.dataSize = Be(&s[pos + 1], 3);
        // The top byte is stored last: 00 00 28 00 reads as 40 and FF FF FF FF as -1.
        tag.time = static_cast<int32_t>(Be(&s[pos + 4], 3) | uint32_t{s[pos + 7]} << 24);
        tag.bodyOffset = pos + 11;
        if (tag.type != 8 && tag.type != 9 && tag.type != 18) {
            error = "bad TagType at " + std::to_string(pos);
            return false;
        }
        if (Be(&s[pos + 8], 3) != 0) {
            error = "StreamID not 0 at " + std::to_string(pos);
            return false;
        }
        const size_t end = tag.bodyOffset + tag.dataSize;
        if (end + 4 > s.size()) {
            error = "tag body runs past the stream at " + std::to_string(pos);
            return false;
        }
        if (Be(&s[end], 4) != 11 + tag.dataSize) {
            error = "PreviousTagSize is not 11 + DataSize at " + std::to_string(end);
            return false;
        }
        tags.push_back(tag);
        pos = end + 4;
    }
    return true;
}

}  // namespace flvtest
