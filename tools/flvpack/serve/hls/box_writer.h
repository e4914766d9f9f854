// ISO BMFF boxes over a byte cursor: big-endian fields by width, each
// stored at the cursor and advancing it, and boxes whose 32-bit size is
// written once their contents are (Open leaves room for it, Close fills
// it in).
#ifndef FLVPACK_TOOLS_SERVE_HLS_BOX_WRITER_H
#define FLVPACK_TOOLS_SERVE_HLS_BOX_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace flvtool {
namespace box {

inline void U8(uint8_t*& p, uint8_t v) { *p++ = v; }

inline void U16(uint8_t*& p, uint16_t v) {
    U8(p, static_cast<uint8_t>(v >> 8));
    U8(p, static_cast<uint8_t>(v));
}

inline void U24(uint8_t*& p, uint32_t v) {
    U8(p, static_cast<uint8_t>(v >> 16));
    U16(p, static_cast<uint16_t>(v));
}

inline void U32(uint8_t*& p, uint32_t v) {
    U16(p, static_cast<uint16_t>(v >> 16));
    U16(p, static_cast<uint16_t>(v));
}

inline void U64(uint8_t*& p, uint64_t v) {
    U32(p, static_cast<uint32_t>(v >> 32));
    U32(p, static_cast<uint32_t>(v));
}

inline void Bytes(uint8_t*& p, const void* data, size_t n) {
    if (n != 0) std::memcpy(p, data, n);
    p += n;
}

inline void Zeros(uint8_t*& p, size_t n) {
    std::memset(p, 0, n);
    p += n;
}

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
