// HMAC-SHA256 in lowercase hex: what signs play URLs and the bodies of the
// backend's hooks.
#ifndef FLVPACK_TOOLS_SERVE_HMAC_H
#define FLVPACK_TOOLS_SERVE_HMAC_H

#include <cstddef>
#include <string>

namespace flvtool {

// Bytes as lowercase hex.
std::string LowerHex(const unsigned char* bytes, size_t size);

// HMAC-SHA256 of `message` keyed with `secret`, in lowercase hex.
std::string HmacSha256Hex(const std::string& secret, const std::string& message);

}  // namespace flvtool

#endif
