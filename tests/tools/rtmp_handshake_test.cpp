// The server's side of the RTMP handshake: which clients get the digest
// handshake and which the simple one, and the simple one's echo.
#include "rtmp/rtmp_handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace flvtool;

namespace {

std::vector<uint8_t> Hello(bool versioned) {
    std::vector<uint8_t> c0c1(1 + kRtmpHandshakeSize);
    c0c1[0] = 3;
    for (size_t i = 1; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(i * 131 + 7);
    if (!versioned) std::memset(&c0c1[5], 0, 4);
    return c0c1;
}

TEST(RtmpHandshake, DigestFoundUnderEitherScheme) {
    for (int scheme = 0; scheme < 2; ++scheme) {
        std::vector<uint8_t> c0c1 = Hello(true);
        SignRtmpClientHello(&c0c1[1], scheme);
        EXPECT_TRUE(RtmpClientDigestValid(&c0c1[1], scheme));
        RtmpHandshakeReply reply;
        ASSERT_TRUE(AnswerRtmpHandshake(c0c1.data(), reply));
        EXPECT_TRUE(reply.digest) << "scheme " << scheme;
        ASSERT_EQ(reply.bytes.size(), 1 + 2 * kRtmpHandshakeSize);
        EXPECT_EQ(reply.bytes[0], 3);
        // S2 is not an echo in the digest handshake.
        EXPECT_NE(std::memcmp(&reply.bytes[1 + kRtmpHandshakeSize], &c0c1[1], kRtmpHandshakeSize),
                  0);
        // A digest is placed by 764-byte blocks: within C1, past the
        // time, version and offset bytes, clear of the other block's.
        const size_t offset = RtmpDigestOffset(&c0c1[1], scheme);
        EXPECT_GE(offset, scheme == 0 ? 12u : 776u);
        EXPECT_LE(offset + 32, scheme == 0 ? 772u : kRtmpHandshakeSize);
    }
}

TEST(RtmpHandshake, SimpleHandshakeEchoesC1) {
    // Version zero, or a version with no valid digest (a corrupted one): the
    // simple handshake.
    std::vector<uint8_t> zero = Hello(false);
    std::vector<uint8_t> broken = Hello(true);
    SignRtmpClientHello(&broken[1], 1);
    broken[1 + RtmpDigestOffset(&broken[1], 1)] ^= 1;
    for (const auto* c0c1 : {&zero, &broken}) {
        RtmpHandshakeReply reply;
        ASSERT_TRUE(AnswerRtmpHandshake(c0c1->data(), reply));
        EXPECT_FALSE(reply.digest);
        EXPECT_EQ(
            std::memcmp(&reply.bytes[1 + kRtmpHandshakeSize], c0c1->data() + 1, kRtmpHandshakeSize),
            0);
    }
}

TEST(RtmpHandshake, OnlyVersion3) {
    for (int version : {0, 6, 8, 0xFF}) {  // 6 and 8: encrypted RTMP (RTMPE)
        std::vector<uint8_t> c0c1 = Hello(true);
        c0c1[0] = static_cast<uint8_t>(version);
        RtmpHandshakeReply reply;
        EXPECT_FALSE(AnswerRtmpHandshake(c0c1.data(), reply)) << version;
    }
}

}  // namespace
