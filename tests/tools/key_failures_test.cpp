// The delay before a wrong key's refusal, per address: none for the first
// failure, then doubling to 8 s; forgotten after a minute without one or
// after a right key; a bounded table.
#include "serve/admission/key_failures.h"

#include <gtest/gtest.h>

#include <string>

using namespace flvtool;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

TEST(KeyFailures, DelaysByAddress) {
    KeyFailures f;
    const KeyFailures::Clock::time_point t0{};
    const struct {
        const char* address;
        seconds at;
        long long delayMs;
    } steps[] = {
        {"10.0.0.1", seconds(0), 0},     {"10.0.0.1", seconds(1), 500},
        {"10.0.0.1", seconds(2), 1000},  {"10.0.0.2", seconds(2), 0},  // another address
        {"10.0.0.1", seconds(3), 2000},  {"10.0.0.1", seconds(4), 4000},
        {"10.0.0.1", seconds(5), 8000},  {"10.0.0.1", seconds(6), 8000},  // no further
        {"10.0.0.1", seconds(65), 8000},  // 59 s after the last: remembered
        {"10.0.0.1", seconds(126), 0},    // a minute without one: forgotten
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.address) + " at " + std::to_string(s.at.count()));
        EXPECT_EQ(f.Failed(s.address, t0 + s.at), milliseconds(s.delayMs));
    }
    // The wait the last failure set, as the control API asks for it.
    EXPECT_EQ(f.Waiting("10.0.0.1", t0 + seconds(126)), milliseconds(0));
    f.Failed("10.0.0.1", t0 + seconds(126) + milliseconds(100));
    EXPECT_EQ(f.Waiting("10.0.0.1", t0 + seconds(126) + milliseconds(200)), milliseconds(400));
    EXPECT_EQ(f.Waiting("10.0.0.1", t0 + seconds(127)), milliseconds(0));
    EXPECT_EQ(f.Waiting("10.0.0.9", t0 + seconds(127)), milliseconds(0));
    f.Failed("10.0.0.1", t0 + seconds(127));
    f.Succeeded("10.0.0.1");
    EXPECT_EQ(f.Failed("10.0.0.1", t0 + seconds(128)), milliseconds(0));
}

TEST(KeyFailures, TheTableIsBounded) {
    KeyFailures f(3);
    const KeyFailures::Clock::time_point t0{};
    f.Failed("a", t0);
    f.Failed("a", t0 + seconds(1));
    for (int i = 0; i < 100; ++i) f.Failed("x" + std::to_string(i), t0 + seconds(2 + i));
    EXPECT_EQ(f.size(), 3u);
    // "a" failed longest ago and went first: it starts from nothing.
    EXPECT_EQ(f.Failed("a", t0 + seconds(200)), milliseconds(0));
}

}  // namespace
