// Log lines that a source or a client can cause at any rate: a burst goes
// out, the rest is counted and the count told with the next line let out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "serve/log.h"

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

}  // namespace
