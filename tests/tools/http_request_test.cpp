// Request heads as viewers, browsers and bad clients send them.
#include "serve/net/http_request.h"

#include <gtest/gtest.h>

#include <string>

using namespace flvtool;

namespace {

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct Case {
    const char* name;
    std::string head;
    HttpParse want;
};

// GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
// dump the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HttpHeads : public testing::TestWithParam<Case> {};

TEST_P(HttpHeads, Parse) {
    const Case& c = GetParam();
    HttpRequest r;
    size_t length = 0;
    // The length is checked only after Complete; for the other results the test asks nothing of
    // it.
    EXPECT_EQ(ParseHttpRequest(c.head.data(), c.head.size(), HttpLimits{}, r, length), c.want);
    if (c.want == HttpParse::Complete) {
        EXPECT_LE(length, c.head.size());
    }
}

// 8 + 9000 + 2 = 9010 bytes in a single field, so the case using it can exceed only a limit on
// size, not one on the number of fields.
const std::string kLongField = "X-Long: " + std::string(9000, 'a') + "\r\n";

// Each head expected to be Bad ends with its empty line, so the refusal cannot be mistaken for
// waiting for more bytes; the Incomplete ones stop before that line.
INSTANTIATE_TEST_SUITE_P(
    All, HttpHeads,
    testing::Values(
        Case{"Get11", "GET /live.flv HTTP/1.1\r\nHost: a\r\n\r\n", HttpParse::Complete},
        Case{"Get10BareLf", "GET / HTTP/1.0\n\n", HttpParse::Complete},
        Case{"LeadingEmptyLines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HttpParse::Complete},
        Case{"NoEmptyLineYet", "GET /live.flv HTTP/1.1\r\nHost: a\r\n", HttpParse::Incomplete},
        Case{"HalfARequestLine", "GET /li", HttpParse::Incomplete},
        Case{"Empty", "", HttpParse::Incomplete},
        Case{"NoVersion", "GET /\r\n\r\n", HttpParse::Bad},
        Case{"Http09Style", "GET\r\n\r\n", HttpParse::Bad},
        Case{"Http2", "GET / HTTP/2.0\r\n\r\n", HttpParse::BadVersion},
        Case{"Http12", "GET / HTTP/1.2\r\n\r\n", HttpParse::BadVersion},
        Case{"LowercaseVersion", "GET / http/1.1\r\n\r\n", HttpParse::Bad},
        Case{"AbsoluteUrl", "GET http://a/live.flv HTTP/1.1\r\n\r\n", HttpParse::Bad},
        Case{"TwoSpaces", "GET  / HTTP/1.1\r\n\r\n", HttpParse::Bad},
        Case{"ControlInTarget", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), HttpParse::Bad},
        Case{"BrokenEscape", "GET /a%2 HTTP/1.1\r\n\r\n", HttpParse::Bad},
        Case{"EscapedNul", "GET /a%00 HTTP/1.1\r\n\r\n", HttpParse::Bad},
        Case{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", HttpParse::Bad},
        Case{"ObsFold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", HttpParse::Bad},
        Case{"NoColon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", HttpParse::Bad},
        Case{"ControlInValue", std::string("GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n"), HttpParse::Bad},
        Case{"HeadOverTheLimit", "GET / HTTP/1.1\r\n" + kLongField + "\r\n", HttpParse::TooLarge},
        Case{"TooManyFields",
             [] {
                 std::string h = "GET / HTTP/1.1\r\n";
                 // X-0 to X-64 are 65 fields but under 600 bytes in all, far less than the long
                 // field above: the count is what must be refused.
                 for (int i = 0; i < 65; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
                 return h + "\r\n";
             }(),
             HttpParse::TooLarge}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(HttpRequest, FieldsPathQueryAndConnection) {
    const std::string head =
        "GET /cam%201.flv?token=x%20y HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
        "Origin:  http://a \r\nCONNECTION: close\r\n\r\nnext request";
    HttpRequest r;
    size_t length = 0;
    ASSERT_EQ(ParseHttpRequest(head.data(), head.size(), HttpLimits{}, r, length),
              HttpParse::Complete);
    // The length takes in the empty line and stops there, so bytes of a following request stay out
    // of this one.
    EXPECT_EQ(length, head.find("next request"));
    EXPECT_EQ(r.method, "GET");
    // The path is percent-decoded (%20 becomes a space), while the query keeps its escapes.
    EXPECT_EQ(r.path, "/cam 1.flv");
    EXPECT_EQ(r.query, "token=x%20y");
    EXPECT_EQ(r.minorVersion, 1);
    // ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(r.header("origin"), nullptr);
    EXPECT_EQ(*r.header("origin"), "http://a");
    EXPECT_EQ(r.header("accept"), nullptr);
    EXPECT_FALSE(r.keepAlive);

    struct KeepCase {
        const char* head;
        bool keep;
    };
    // The same request object is parsed into again: keepAlive is false from the head above, so the
    // first row also shows that old state does not linger.
    for (const KeepCase& k :
         {KeepCase{"GET / HTTP/1.1\r\n\r\n", true}, KeepCase{"GET / HTTP/1.0\r\n\r\n", false},
          KeepCase{"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
          KeepCase{"OPTIONS * HTTP/1.1\r\n\r\n", true}}) {
        const std::string h = k.head;
        ASSERT_EQ(ParseHttpRequest(h.data(), h.size(), HttpLimits{}, r, length),
                  HttpParse::Complete)
            << k.head;
        EXPECT_EQ(r.keepAlive, k.keep) << k.head;
    }
    // Reads what the last row left in the request, so the OPTIONS row must stay last.
    EXPECT_EQ(r.path, "*");
}

}  // namespace
