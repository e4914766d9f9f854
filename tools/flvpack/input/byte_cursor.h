// Big-endian fields by width over a byte cursor: each stored at the cursor
// and advancing it, one call per field of a wire format (FLV tags, their
// codec headers, ISO BMFF boxes). The caller sizes the buffer.
#ifndef FLVPACK_TOOLS_INPUT_BYTE_CURSOR_H
#define FLVPACK_TOOLS_INPUT_BYTE_CURSOR_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace flvtool {
namespace be {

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

// An IEEE 754 double, as AMF0 numbers are.
inline void F64(uint8_t*& p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    U64(p, bits);
}

inline void Bytes(uint8_t*& p, const void* data, size_t n) {
    if (n != 0) std::memcpy(p, data, n);
    p += n;
}

inline void Zeros(uint8_t*& p, size_t n) {
    std::memset(p, 0, n);
    p += n;
}

}  // namespace be
}  // namespace flvtool

#endif
