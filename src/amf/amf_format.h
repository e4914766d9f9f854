// AMF0 type markers (Action Message Format 0): each value is one marker byte
// followed by its payload, multi-byte quantities big-endian.
#ifndef FLVPACK_AMF_AMF_FORMAT_H
#define FLVPACK_AMF_AMF_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace flvpack::amf {

constexpr uint8_t kNumberMarker = 0x00;   // IEEE-754 double
constexpr uint8_t kBooleanMarker = 0x01;  // one byte, non-zero = true
constexpr uint8_t kStringMarker = 0x02;   // UI16 length, bytes
constexpr uint8_t kObjectMarker = 0x03;   // properties, object end
constexpr uint8_t kNullMarker = 0x05;
constexpr uint8_t kUndefinedMarker = 0x06;
constexpr uint8_t kEcmaArrayMarker = 0x08;  // UI32 count, properties, object end
constexpr uint8_t kObjectEndMarker = 0x09;  // after an empty property name

constexpr size_t kMaxStringLength = 0xFFFF;  // the UI16 length field

}  // namespace flvpack::amf

#endif
