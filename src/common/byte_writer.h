// Big-endian writers over a byte cursor. FLV and AMF0 put every multi-byte
// integer most significant byte first; an AMF0 number is the IEEE-754 double
// in the same order. Each writer stores at the cursor and advances it.
//
// ByteCounter takes the same calls and only counts, so an encoder written
// against a generic cursor also answers "how long would this be".
#ifndef FLVPACK_COMMON_BYTE_WRITER_H
#define FLVPACK_COMMON_BYTE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace flvpack {

inline void be8(uint8_t*& p, uint8_t v) { *p++ = v; }

// Each writer is one unaligned store of the byte-swapped value where the
// compiler offers the swap (as FFmpeg's AV_WB32), else bytes one by one:
// the tag header costs a few instructions instead of one per byte.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline void be16(uint8_t*& p, uint16_t v) {
    v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
    p += 2;
}

inline void be24(uint8_t*& p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    const uint16_t low = __builtin_bswap16(static_cast<uint16_t>(v));
    std::memcpy(p + 1, &low, 2);
    p += 3;
}

inline void be32(uint8_t*& p, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
    p += 4;
}
#else
inline void be16(uint8_t*& p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    p += 2;
}

inline void be24(uint8_t*& p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    p += 3;
}

inline void be32(uint8_t*& p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    p += 4;
}
#endif

inline void be64(uint8_t*& p, uint64_t v) {
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p, static_cast<uint32_t>(v));
}

inline void bytes(uint8_t*& p, const void* src, size_t n) {
    if (n != 0) std::memcpy(p, src, n);
    p += n;
}

// Writes a 32-bit big-endian value at p without a cursor (patching a field
// whose value is known only later).
inline void put_be32(uint8_t* p, uint32_t v) { be32(p, v); }

struct ByteCounter {
    size_t count = 0;
};

inline void be8(ByteCounter& c, uint8_t) { c.count += 1; }
inline void be16(ByteCounter& c, uint16_t) { c.count += 2; }
inline void be24(ByteCounter& c, uint32_t) { c.count += 3; }
inline void be32(ByteCounter& c, uint32_t) { c.count += 4; }
inline void be64(ByteCounter& c, uint64_t) { c.count += 8; }
inline void bytes(ByteCounter& c, const void*, size_t n) { c.count += n; }

}  // namespace flvpack

#endif
