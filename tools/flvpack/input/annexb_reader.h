// NAL units of an H.264 Annex B byte stream as it is read: each ends where
// the next 3- or 4-byte start code begins (zero bytes in front of a start
// code, trailing_zero_8bits, are not part of the NAL unit).
#ifndef FLVPACK_TOOLS_INPUT_ANNEXB_READER_H
#define FLVPACK_TOOLS_INPUT_ANNEXB_READER_H

#include <cstdint>
#include <string>

#include "input/byte_reader.h"
#include "input/h264.h"

namespace flvtool {

class AnnexBReader {
public:
    explicit AnnexBReader(ByteReader& in) : in_(in) {}

    // The next NAL unit, valid until the next call; false at the end of the
    // stream, or with `error` set when it fails (a read error; no start code
    // in the first `kMaxLeadingBytes`).
    bool Next(NalUnit& nal, std::string& error);

    // Bytes before the first start code (a capture that starts mid-stream).
    uint64_t skipped() const { return skipped_; }

    static constexpr size_t kMaxLeadingBytes = size_t{4} << 20;

private:
    bool FindFirstStartCode(std::string& error);

    ByteReader& in_;
    bool started_ = false;
    size_t consumeNext_ = 0;  // bytes of the NAL unit given out last and its successor's start code
    uint64_t skipped_ = 0;
};

}  // namespace flvtool

#endif
