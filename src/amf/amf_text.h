// Text-to-number conversions of AMF0 property values, with the grammar of the
// C library's atof and atoi but always in the C locale: the decimal point is
// '.' whatever locale the host process has set.
#ifndef FLVPACK_AMF_AMF_TEXT_H
#define FLVPACK_AMF_AMF_TEXT_H

#include <cstdint>
#include <string_view>

namespace flvpack::amf {

// White space, optional sign, then the longest prefix that is a decimal or
// hexadecimal (0x) floating-point number, INF/INFINITY or NAN[(chars)];
// 0.0 when there is none. Out-of-range values become +-HUGE_VAL or 0.
double TextToDouble(std::string_view text);

// White space, optional sign, decimal digits: the low 8 bits of the value
// (computed modulo 256, so any number of digits is defined).
uint8_t TextToByte(std::string_view text);

}  // namespace flvpack::amf

#endif
