/*
 * Computes a keyed SHA-256 digest with OpenSSL and writes it as hex text.
 */
#include "serve/base/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace flvtool {

std::string LowerHex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0xAF gives "af".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

std::string HmacSha256Hex(const std::string& secret, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // HMAC sets size to the digest's length, 32 bytes for SHA-256, so the result has 64
    // characters.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
    return LowerHex(digest, size);
}

}  // namespace flvtool
