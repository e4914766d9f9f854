// The 11-byte FLV tag header shared by every tag the library writes.
#ifndef FLVPACK_FLV_FLV_TAG_H
#define FLVPACK_FLV_FLV_TAG_H

#include <cstdint>

#include "common/byte_writer.h"

namespace flvpack::flv {

// `time` is FLV's SI32 millisecond time: Timestamp holds bits 0-23 and
// TimestampExtended bits 24-31.
inline void WriteTagHeader(uint8_t*& p, uint8_t tagType, uint32_t dataSize, uint32_t time) {
    be8(p, tagType);                           // TagType
    be24(p, dataSize);                         // DataSize
    be24(p, time & 0xFFFFFF);                  // Timestamp
    be8(p, static_cast<uint8_t>(time >> 24));  // TimestampExtended
    be24(p, 0);                                // StreamID
}

}  // namespace flvpack::flv

#endif
