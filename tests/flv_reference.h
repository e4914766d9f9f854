// Plain reference definitions that the unit tests and the fuzzers check the
// library against: big-endian reads, the start-code rewrite done the obvious
// way, and a walker of FLV framing. Header-only and free of GoogleTest, so
// that the fuzz targets include it too.
#ifndef FLVPACK_TESTS_FLV_REFERENCE_H
#define FLVPACK_TESTS_FLV_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flvref {

// The n-byte big-endian unsigned integer at p (n <= 4).
inline uint32_t Be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Find each 00 00 00 01 from the left, never inside the previous start code,
// and write the distance to the next one (the frame's first four bytes are
// its own start code, whatever they hold).
// A 3-byte start code 00 00 01 from byte 4 on that is not the tail of a
// 4-byte one (byte 3, the frame's own start code, counts as its 01): such a
// frame is refused.
inline bool HasShortStartCode(const std::vector<uint8_t>& frame) {
    for (size_t q = 4; q + 3 <= frame.size(); ++q) {
        if (frame[q] == 0 && frame[q + 1] == 0 && frame[q + 2] == 1 &&
            (q == 4 || frame[q - 1] != 0)) {
            return true;
        }
    }
    return false;
}

inline std::vector<uint8_t> RewriteStartCodes(std::vector<uint8_t> frame) {
    std::vector<size_t> starts{0};
    for (size_t p = 4; p + 4 <= frame.size(); ++p) {
        if (frame[p] == 0 && frame[p + 1] == 0 && frame[p + 2] == 0 && frame[p + 3] == 1 &&
            p >= starts.back() + 4) {
            starts.push_back(p);
        }
    }
    starts.push_back(frame.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const auto n = static_cast<uint32_t>(starts[k + 1] - starts[k] - 4);
        for (size_t b = 0; b < 4; ++b)
            frame[starts[k] + b] = static_cast<uint8_t>(n >> (24 - 8 * b));
    }
    return frame;
}

struct FlvTag {
    uint8_t type;
    uint32_t dataSize;
    int32_t time;   // Timestamp | TimestampExtended << 24, as FLV's SI32
    size_t offset;  // of the tag header
    size_t bodyOffset;
};

// Walks an FLV stream from its file header on: DataOffset 9,
// PreviousTagSize0 of 0, then tags of type 8, 9 or 18 with StreamID 0, each
// followed by PreviousTagSize = 11 + DataSize, ending exactly at the end.
inline bool WalkFlv(const uint8_t* s, size_t n, std::vector<FlvTag>& tags, std::string& error) {
    tags.clear();
    if (n < 13 || s[0] != 'F' || s[1] != 'L' || s[2] != 'V' || s[3] != 1) {
        error = "no FLV file header";
        return false;
    }
    if (Be(s + 5, 4) != 9 || Be(s + 9, 4) != 0) {
        error = "bad DataOffset or PreviousTagSize0";
        return false;
    }
    size_t pos = 13;
    while (pos < n) {
        if (n - pos < 15) {
            error = "truncated tag at " + std::to_string(pos);
            return false;
        }
        FlvTag tag{};
        tag.type = s[pos];
        tag.dataSize = Be(s + pos + 1, 3);
        tag.time = static_cast<int32_t>(Be(s + pos + 4, 3) | uint32_t{s[pos + 7]} << 24);
        tag.offset = pos;
        tag.bodyOffset = pos + 11;
        if (tag.type != 8 && tag.type != 9 && tag.type != 18) {
            error = "bad TagType at " + std::to_string(pos);
            return false;
        }
        if (Be(s + pos + 8, 3) != 0) {
            error = "StreamID not 0 at " + std::to_string(pos);
            return false;
        }
        const size_t end = tag.bodyOffset + tag.dataSize;
        if (end + 4 > n) {
            error = "tag body runs past the stream at " + std::to_string(pos);
            return false;
        }
        if (Be(s + end, 4) != 11 + tag.dataSize) {
            error = "PreviousTagSize is not 11 + DataSize at " + std::to_string(end);
            return false;
        }
        tags.push_back(tag);
        pos = end + 4;
    }
    return true;
}

inline bool WalkFlv(const std::vector<uint8_t>& s, std::vector<FlvTag>& tags, std::string& error) {
    return WalkFlv(s.data(), s.size(), tags, error);
}

}  // namespace flvref

#endif
