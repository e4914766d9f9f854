#include "rtmp/rtmp_handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>

namespace flvtool {
namespace {

constexpr uint8_t kRtmpVersion = 3;
constexpr size_t kDigestSize = 32;  // HMAC-SHA256

// The handshake's keys: a text and 32 bytes after it. C1 is signed with the
// Player's text, S1 with the Server's; the Server's whole key (text and
// bytes) keys the digest that ends S2.
constexpr uint8_t kKeyTail[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                  0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                  0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};
constexpr char kPlayerText[] = "Genuine Adobe Flash Player 001";        // 30 bytes
constexpr char kServerText[] = "Genuine Adobe Flash Media Server 001";  // 36 bytes
// S1's version field, as Flash Media Server 3 sends it.
constexpr uint8_t kServerVersion[4] = {0x0D, 0x0E, 0x0A, 0x0D};

std::vector<uint8_t> ServerKey() {
    std::vector<uint8_t> key(kServerText, kServerText + sizeof kServerText - 1);
    key.insert(key.end(), kKeyTail, kKeyTail + sizeof kKeyTail);
    return key;
}

void Hmac(const uint8_t* key, size_t keySize, const uint8_t* data, size_t size,
          uint8_t out[kDigestSize]) {
    unsigned int length = kDigestSize;
    HMAC(EVP_sha256(), key, static_cast<int>(keySize), data, size, out, &length);
}

// The digest of a 1536-byte C1 or S1 without its own 32 digest bytes.
void PacketDigest(const uint8_t* packet, size_t offset, const char* text, size_t textSize,
                  uint8_t out[kDigestSize]) {
    uint8_t rest[kRtmpHandshakeSize - kDigestSize];
    std::memcpy(rest, packet, offset);
    std::memcpy(rest + offset, packet + offset + kDigestSize,
                kRtmpHandshakeSize - offset - kDigestSize);
    Hmac(reinterpret_cast<const uint8_t*>(text), textSize, rest, sizeof rest, out);
}

// The handshake's random bytes. A fuzzing build draws the same ones every
// run: they reach comparisons whose operands steer the fuzzer's mutations,
// and its seeded runs must explore the same inputs on any machine.
uint32_t RandomSeed() {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    return 1;
#else
    return std::random_device{}();
#endif
}

void Random(uint8_t* out, size_t size) {
    static thread_local std::mt19937 random(RandomSeed());
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(random());
}

}  // namespace

// Scheme 0: the digest's place is told by the 4 bytes after time and
// version; scheme 1: by the 4 bytes at 772. Either way within 728 bytes of
// a 764-byte block, past its 4 offset bytes.
size_t RtmpDigestOffset(const uint8_t* c1, int scheme) {
    const size_t base = scheme == 0 ? 8 : 772;
    const size_t sum = size_t{c1[base]} + c1[base + 1] + c1[base + 2] + c1[base + 3];
    return sum % 728 + base + 4;
}

bool RtmpClientDigestValid(const uint8_t* c1, int scheme) {
    const size_t offset = RtmpDigestOffset(c1, scheme);
    uint8_t digest[kDigestSize];
    PacketDigest(c1, offset, kPlayerText, sizeof kPlayerText - 1, digest);
    return CRYPTO_memcmp(digest, c1 + offset, kDigestSize) == 0;
}

void SignRtmpClientHello(uint8_t* c1, int scheme) {
    const size_t offset = RtmpDigestOffset(c1, scheme);
    PacketDigest(c1, offset, kPlayerText, sizeof kPlayerText - 1, c1 + offset);
}

bool AnswerRtmpHandshake(const uint8_t* c0c1, RtmpHandshakeReply& reply) {
    if (c0c1[0] != kRtmpVersion) return false;
    const uint8_t* c1 = c0c1 + 1;
    reply.bytes.assign(1 + 2 * kRtmpHandshakeSize, 0);
    uint8_t* s1 = reply.bytes.data() + 1;
    uint8_t* s2 = s1 + kRtmpHandshakeSize;
    reply.bytes[0] = kRtmpVersion;

    int scheme = -1;
    const bool versioned = c1[4] != 0 || c1[5] != 0 || c1[6] != 0 || c1[7] != 0;
    for (int s = 0; versioned && s < 2 && scheme < 0; ++s) {
        if (RtmpClientDigestValid(c1, s)) scheme = s;
    }
    reply.digest = scheme >= 0;
    if (!reply.digest) {
        // The simple handshake: S1 our time (0) and zeros and random bytes,
        // S2 the client's C1 back.
        Random(s1 + 8, kRtmpHandshakeSize - 8);
        std::memcpy(s2, c1, kRtmpHandshakeSize);
        return true;
    }
    // S1: time, version, random, and our digest where the client put its.
    std::memcpy(s1 + 4, kServerVersion, sizeof kServerVersion);
    Random(s1 + 8, kRtmpHandshakeSize - 8);
    const size_t offset = RtmpDigestOffset(s1, scheme);
    PacketDigest(s1, offset, kServerText, sizeof kServerText - 1, s1 + offset);
    // S2: random, ending in a digest keyed by the client's digest.
    const size_t clientOffset = RtmpDigestOffset(c1, scheme);
    const std::vector<uint8_t> serverKey = ServerKey();
    uint8_t key[kDigestSize];
    Hmac(serverKey.data(), serverKey.size(), c1 + clientOffset, kDigestSize, key);
    Random(s2, kRtmpHandshakeSize - kDigestSize);
    Hmac(key, sizeof key, s2, kRtmpHandshakeSize - kDigestSize,
         s2 + kRtmpHandshakeSize - kDigestSize);
    return true;
}

}  // namespace flvtool
