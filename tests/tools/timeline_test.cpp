// The live stream's timeline, driven by tables: sessions and frames, each
// frame with its source's time and the real time it came at, and where it
// must land on the stream's time (in ms from the stream's start).
#include "serve/stream/timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvtool {
namespace {

using Source = Timeline::Source;

constexpr int64_t kDropped = -1;
constexpr int64_t kAnyTime = -1;

struct Step {
    enum Op { Session, Frame, Gaps } op = Frame;
    Source source = Source::Live;  // Session
    bool video = true;             // Frame
    int64_t dtsMs = 0, nowMs = 0;
    int64_t wantMs = 0;        // Frame: on the stream's time; Gaps: gapsMs()
    int64_t dueMs = kAnyTime;  // Frame: when it is due, on the real clock
    bool jumped = false;       // Frame: said in the log as a jump
};

Step NewSession(Source source) { return {Step::Session, source}; }
Step Video(int64_t dts, int64_t now, int64_t want, int64_t due = kAnyTime, bool jumped = false) {
    return {Step::Frame, Source::Live, true, dts, now, want, due, jumped};
}
Step Audio(int64_t dts, int64_t now, int64_t want, int64_t due = kAnyTime, bool jumped = false) {
    return {Step::Frame, Source::Live, false, dts, now, want, due, jumped};
}
Step Gaps(int64_t ms) { return {Step::Gaps, Source::Live, true, 0, 0, ms}; }

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// Video frames last 40 ms, audio frames 20 ms.
void Play(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    const Timeline::TimePoint epoch{std::chrono::hours(1000)};
    auto at = [&](int64_t ms) { return epoch + std::chrono::milliseconds(ms); };
    Timeline timeline;
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& s = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.op == Step::Session) {
            timeline.NewSession(s.source);
            continue;
        }
        if (s.op == Step::Gaps) {
            EXPECT_EQ(timeline.gapsMs(), s.wantMs);
            continue;
        }
        const Timeline::Placed p =
            timeline.Place(s.video, s.dtsMs * kUnitsPerMs, s.dtsMs * kUnitsPerMs, at(s.nowMs));
        EXPECT_EQ(p.jumped, s.jumped);
        if (s.wantMs == kDropped) {
            EXPECT_FALSE(p.keep);
            continue;
        }
        ASSERT_TRUE(p.keep);
        EXPECT_EQ(p.dts, kT0 + s.wantMs * kUnitsPerMs);
        EXPECT_EQ(p.pts, p.dts);
        if (s.dueMs != kAnyTime) {
            EXPECT_EQ(p.due, at(s.dueMs));
        }
        timeline.Written(s.video, p.dts, (s.video ? 40 : 20) * kUnitsPerMs, at(s.nowMs));
    }
}

TEST(Timeline, Files) {
    const std::vector<Scenario> scenarios = {
        {"a file plays at its own pace from the stream's start",
         {NewSession(Source::File), Video(0, 0, 0, 0), Audio(0, 0, 0, 0), Video(40, 0, 40, 40),
          Audio(20, 5, 20, 20),
          // Late: due at once.
          Video(80, 100, 80, 100)}},
        {"the same file again goes on after the track that ended last",
         {NewSession(Source::File), Audio(0, 0, 0), Video(10, 0, 10), Audio(20, 20, 20),
          Video(50, 50, 50),
          // Video ended at 90 and began 10 ms into the file: the next play
          // starts at 80, its video at 90, right after its last frame.
          NewSession(Source::FileAgain), Audio(0, 100, 80, 100), Video(10, 100, 90, 110),
          NewSession(Source::FileAgain), Audio(0, 200, 120), Video(10, 200, 130), Gaps(0)}},
        {"a file whose clock jumps plays on at once",
         {NewSession(Source::File), Video(0, 0, 0, 0), Video(3600000, 40, 40, 40, true),
          Video(3600040, 80, 80, 80)}},
    };
    for (const Scenario& s : scenarios) Play(s);
}

TEST(Timeline, LiveSources) {
    const std::vector<Scenario> scenarios = {
        {"a live source that comes back keeps the real gap",
         {NewSession(Source::Live), Video(0, 0, 0), Video(960, 960, 960),
          // Gone for 5 s; its clock starts anywhere.
          NewSession(Source::Live), Video(123456, 6000, 6000), Audio(123466, 6010, 6010),
          Video(123496, 6040, 6040), Gaps(5000)}},
        {"a source back at once goes on where the stream ends",
         {NewSession(Source::Live), Video(0, 0, 0), Video(960, 960, 960), NewSession(Source::Live),
          Video(0, 980, 1000), Gaps(0)}},
        {"frames that came early (a demuxer's burst) count as the stream's lead",
         {NewSession(Source::Live), Video(0, 0, 0), Video(960, 0, 960), NewSession(Source::Live),
          Video(0, 3000, 3960), Gaps(2960)}},
        {"a clock an hour ahead: both tracks go on together",
         {NewSession(Source::Live), Video(0, 0, 0), Audio(0, 0, 0), Video(40, 40, 40),
          Audio(20, 20, 20), Video(3600000, 60, 80, kAnyTime, true),
          // The audio comes to the same jump and follows the video's mapping.
          Audio(3600010, 70, 90), Video(3600040, 100, 120), Audio(3600030, 110, 110)}},
        {"a clock back at 0 goes on from the stream's time",
         {NewSession(Source::Live), Video(5000, 0, 0), Video(5040, 40, 40),
          Video(0, 80, 80, kAnyTime, true), Video(40, 120, 120)}},
        {"a track's frames that would go back are left out",
         {NewSession(Source::Live), Video(100, 0, 0), Audio(60, 0, kDropped), Audio(100, 0, 0),
          Video(140, 40, 40), Video(120, 50, kDropped), Video(180, 80, 80)}},
    };
    for (const Scenario& s : scenarios) Play(s);
}

}  // namespace
}  // namespace flvtool
