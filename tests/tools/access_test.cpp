// Who may watch and who may read the statistics: signed play URLs and the
// address ranges of --stats-allow.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "serve/admission/address_ranges.h"
#include "serve/admission/play_token.h"

using namespace flvtool;

namespace {

// kToken is computed from this secret, the path and the expiry, so a change to any of the three
// needs a new kToken. The expiry is also spelled out in digits in the queries below.
const char kSecret[] = "0123456789abcdef-secret";
const char kPath[] = "/live/cam.flv";
constexpr int64_t kExpires = 1767225600;
// Python's hmac.new(b"0123456789abcdef-secret", b"/live/cam.flv?expires=1767225600",
// hashlib.sha256).hexdigest(): what a web backend computes.
const char kToken[] = "56ea43da69341e6dc1c2cf90c54d944ee9358c97ce687856ce70d9c4378defab";

TEST(PlayToken, SignsWhatABackendSigns) {
    EXPECT_EQ(SignPlayPath(kSecret, kPath, kExpires), kToken);
}

TEST(PlayToken, GoodOnlyForItsPathAndBeforeItsExpiry) {
    const std::string good = std::string("expires=1767225600&token=") + kToken;
    std::string upper = good;
    // Starting 6 characters in, past "token=", keeps the parameter name in lower case; only the
    // hex digits change, and they must match in either case.
    for (size_t i = good.find("token=") + 6; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(upper[i]));
    struct Case {
        const char* path;
        std::string query;
        int64_t now;
        PlayToken expected;
    };
    // The expiry is exclusive: kExpires - 1 is still Good, kExpires itself is Expired. The Wrong
    // rows that use time 0 rule out expiry as the cause. A negative expiry or a repeated token
    // counts as Missing, not Wrong.
    const Case cases[] = {
        {kPath, good, kExpires - 1, PlayToken::Good},
        {kPath, "a=1&" + good + "&b=2", kExpires - 1, PlayToken::Good},
        {kPath, upper, kExpires - 1, PlayToken::Good},
        {kPath, good, kExpires, PlayToken::Expired},
        {"/live/other.flv", good, kExpires - 1, PlayToken::Wrong},
        {kPath, std::string("expires=1767225601&token=") + kToken, 0, PlayToken::Wrong},
        {kPath, std::string("expires=1767225600&token=") + std::string(kToken).substr(2), 0,
         PlayToken::Wrong},
        {kPath, "", 0, PlayToken::Missing},
        {kPath, "expires=1767225600", 0, PlayToken::Missing},
        {kPath, std::string("token=") + kToken, 0, PlayToken::Missing},
        {kPath, std::string("expires=-5&token=") + kToken, 0, PlayToken::Missing},
        // Given twice, a proxy and the server might read different ones.
        {kPath, good + "&token=00", 0, PlayToken::Missing},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckPlayToken(kSecret, c.path, c.query, c.now), c.expected)
            << c.path << "?" << c.query << " at " << c.now;
    }
    EXPECT_EQ(CheckPlayToken("another-secret-of-16", kPath, good, 0), PlayToken::Wrong);
}

TEST(AddressRanges, LoopbackAlwaysRangesAsGiven) {
    AddressRanges ranges;
    for (const char* bad :
         {"", "10.0.0.0/33", "10.0.0/8", "fd00::/129", "10.0.0.0/", "x/8", "10.0.0.0/+8"}) {
        EXPECT_FALSE(ranges.Add(bad)) << bad;
    }
    // Refused texts must leave no entry behind. The list is still empty when loopback is allowed
    // below, so loopback does not depend on an entry.
    EXPECT_TRUE(ranges.empty());
    // Captures ranges by reference, so later calls see the entries added in between.
    auto allows = [&](const char* address) {
        return ranges.Allows(asio::ip::make_address(address));
    };
    EXPECT_TRUE(allows("127.0.0.1"));
    EXPECT_TRUE(allows("127.8.9.10"));
    EXPECT_TRUE(allows("::1"));
    EXPECT_TRUE(allows("::ffff:127.0.0.1"));
    // Refused only while the list is empty: the /16 added next would cover this address.
    EXPECT_FALSE(allows("10.1.2.3"));

    ASSERT_TRUE(ranges.Add("10.1.0.7/16"));  // host bits are ignored
    // A /32 fixes the first two groups, fd00:1, so fd00:1:ffff::1 matches and fd00:2::1 does not.
    ASSERT_TRUE(ranges.Add("fd00:1::/32"));
    // Without a prefix length the entry is a single address: .9 matches, .10 does not.
    ASSERT_TRUE(ranges.Add("192.0.2.9"));
    EXPECT_TRUE(allows("10.1.255.1"));
    EXPECT_TRUE(allows("::ffff:10.1.0.1"));
    EXPECT_FALSE(allows("10.2.0.1"));
    EXPECT_TRUE(allows("192.0.2.9"));
    EXPECT_FALSE(allows("192.0.2.10"));
    EXPECT_TRUE(allows("fd00:1:ffff::1"));
    EXPECT_FALSE(allows("fd00:2::1"));
    // An IPv4-mapped address is judged by its IPv4 part, for refusal as for admission.
    EXPECT_FALSE(allows("::ffff:10.2.0.1"));
}

}  // namespace
