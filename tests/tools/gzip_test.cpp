// Playlists gzipped: which Accept-Encoding headers take gzip, and that
// what Gzip writes inflates back to the text.
#include "serve/base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace flvtool {
namespace {

TEST(Gzip, AcceptEncoding) {
    struct Case {
        const char* header;
        bool gzip;
    };
    for (const Case c :
         {Case{"gzip", true}, Case{"gzip, deflate, br", true}, Case{"deflate, GZIP;q=0.5", true},
          Case{"br, *", true}, Case{"gzip;q=0", false}, Case{"identity", false}, Case{"", false},
          Case{"x-gzip2", false}}) {
        const std::string header = c.header;
        EXPECT_EQ(AcceptsGzip(&header), c.gzip) << c.header;
    }
    // A null pointer stands for a request without the header, which must not get gzip, just as the
    // empty string above does not.
    EXPECT_FALSE(AcceptsGzip(nullptr));
}

TEST(Gzip, InflatesBack) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "#EXT-X-PART:DURATION=0.200,URI=\"part" + std::to_string(i) + ".0.m4s\"\n";
    const std::string zipped = Gzip(text);
    // A gzip stream has a 10-byte header and an 8-byte trailer, so only more than 18 bytes can
    // hold any data. The assertion also guards the two index reads below.
    ASSERT_GT(zipped.size(), 18u);
    EXPECT_LT(zipped.size(), text.size() / 4);
    EXPECT_EQ(static_cast<uint8_t>(zipped[0]), 0x1F);  // the gzip magic
    EXPECT_EQ(static_cast<uint8_t>(zipped[1]), 0x8B);
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect the gzip wrapper and check its trailer; a
    // bare zlib stream would fail.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    // The 16 spare bytes let output longer than the text show up as a mismatch.
    std::string out(text.size() + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zipped.data()));
    z.avail_in = static_cast<uInt>(zipped.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace flvtool
