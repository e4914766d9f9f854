// Log lines that a source or a client can cause at any rate: a burst goes
// out, the rest is counted and the count told with the next line let out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "serve/base/log.h"

using namespace flvtool;

namespace {

int Lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(LogLimiter, BurstThenCountedUntilTheNextPeriod) {
    LogLimiter limiter(3, std::chrono::milliseconds(200));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) limiter.Log("s: parameters changed");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Lines(out), 3) << out;
    EXPECT_EQ(out.find("left out"), std::string::npos) << out;

    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    testing::internal::CaptureStderr();
    limiter.Log("s: parameters changed");
    limiter.Log("s: parameters changed");
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Lines(out), 2) << out;
    // The first line of the new period tells what the last one left out,
    // the next one nothing more.
    EXPECT_NE(out.find("s: parameters changed (97 more like it left out of the log)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("left out"), out.rfind("left out")) << out;
}

// What a client sent, as a log line shows it: lines cannot be forged, the
// terminal gets no escape sequences, and a long name costs a few dozen
// bytes.
TEST(Shown, ClientTextEscapedAndCut) {
    const struct {
        std::string in, shown;
    } cases[] = {
        {"live/cam", "live/cam"},
        {"cam\r\n23:59:59 flvpack: FORGED line", "cam\\x0d\\x0a23:59:59 flvpack: FORGED line"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"back\\slash \xc3\xa9", "back\\x5cslash \\xc3\\xa9"},
        {std::string(60000, 'n'), std::string(48, 'n') + "... (60000 bytes)"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shown(c.in), c.shown);
        EXPECT_LE(Shown(c.in).size(), 48u * 4 + 20);
    }
    EXPECT_EQ(Shown("abcdef", 3), "abc... (6 bytes)");
}

}  // namespace
