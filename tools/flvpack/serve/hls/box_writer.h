// ISO BMFF boxes over a byte cursor (input/byte_cursor.h's fields), and
// boxes whose 32-bit size is written once their contents are (Open leaves
// room for it, Close fills it in).
#ifndef FLVPACK_TOOLS_SERVE_HLS_BOX_WRITER_H
#define FLVPACK_TOOLS_SERVE_HLS_BOX_WRITER_H

#include <cstddef>
#include <cstdint>

#include "input/byte_cursor.h"

namespace flvtool {
namespace box {

using be::Bytes;
using be::U16;
using be::U24;
using be::U32;
using be::U64;
using be::U8;
using be::Zeros;

// A box: size (filled in by Close), type.
inline uint8_t* Open(uint8_t*& p, const char type[5]) {
    uint8_t* start = p;
    U32(p, 0);
    Bytes(p, type, 4);
    return start;
}

// A full box: the same, then version and flags.
inline uint8_t* OpenFull(uint8_t*& p, const char type[5], uint8_t version, uint32_t flags) {
    uint8_t* start = Open(p, type);
    U8(p, version);
    U24(p, flags);
    return start;
}

inline void Close(uint8_t* start, const uint8_t* p) {
    uint8_t* at = start;
    U32(at, static_cast<uint32_t>(p - start));
}

}  // namespace box
}  // namespace flvtool

#endif
