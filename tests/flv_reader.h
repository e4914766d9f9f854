// A small FLV stream walker for tests: checks the framing of every tag.
#ifndef FLVPACK_TESTS_FLV_READER_H
#define FLVPACK_TESTS_FLV_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flvtest {

struct FlvTag {
    uint8_t type;
    uint32_t dataSize;
    int32_t time;  // Timestamp | TimestampExtended << 24, as FLV's SI32
    size_t bodyOffset;
};

// Walks `stream` from the FLV file header on; on success returns the tags,
// on a framing error returns false with a reason in `error`.
bool WalkFlv(const std::vector<uint8_t>& stream, std::vector<FlvTag>& tags, std::string& error);

}  // namespace flvtest

#endif
