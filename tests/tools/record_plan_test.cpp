// Where a recording cuts its files: at key frames only, once the segment
// is due, at new parameter sets and at a publisher's return; every media
// tag in exactly one file, its time from the file's start.
#include "serve/record/record_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace flvtool;
using Kind = LiveTag::Kind;

namespace {

struct In {
    char what;  // K key frame, P other picture, A audio, S sequence header, R restart
    uint32_t ms;
};

// The files the plan makes of `tags`: each as "ms ms ms ...".
std::vector<std::string> Files(uint32_t segmentMs, bool hasVideo, const std::vector<In>& tags) {
    RecordPlan plan(segmentMs);
    std::vector<std::string> files;
    for (const In& t : tags) {
        if (t.what == 'R') {
            plan.Restarted();
            continue;
        }
        const Kind kind = t.what == 'A'   ? Kind::Audio
                          : t.what == 'S' ? Kind::SequenceHeader
                                          : Kind::Video;
        const RecordPlan::Step s = plan.Take(kind, t.what == 'K', t.ms, hasVideo);
        if (s.open) files.emplace_back();
        if (s.write) {
            files.back() +=
                (files.back().empty() ? "" : " ") + std::string(1, t.what) + std::to_string(s.ms);
        }
    }
    return files;
}

}  // namespace

TEST(RecordPlan, WhereFilesBeginAndWhatTheyHold) {
    const struct {
        const char* what;
        uint32_t segmentMs;
        bool hasVideo;
        std::vector<In> tags;
        std::vector<std::string> files;
    } cases[] = {
        {"waits for a key frame",
         0,
         true,
         {{'A', 100}, {'P', 120}, {'K', 200}, {'A', 190}, {'P', 240}},
         {"K0 A0 P40"}},
        {"segments cut at the first key frame once due",
         1000,
         true,
         {{'K', 0}, {'P', 500}, {'K', 900}, {'P', 1000}, {'A', 1010}, {'K', 1800}, {'P', 1840}},
         {"K0 P500 K900 P1000 A1010", "K0 P40"}},
        {"new parameter sets: the next key frame opens a file",
         0,
         true,
         {{'K', 0}, {'P', 40}, {'S', 80}, {'P', 80}, {'K', 120}, {'P', 160}},
         {"K0 P40 P80", "K0 P40"}},
        {"a publisher back: a new file at its first key frame",
         0,
         true,
         {{'K', 5000}, {'P', 5040}, {'R', 0}, {'P', 9000}, {'K', 9040}},
         {"K0 P40 P4000", "K0"}},
        {"audio only: any tag begins a file",
         500,
         false,
         {{'A', 0}, {'A', 23}, {'A', 500}, {'A', 523}},
         {"A0 A23", "A0 A23"}},
        {"a timeline that wraps (49 days) goes on",
         0,
         true,
         {{'K', 0xFFFFFF00u}, {'P', 0xFFFFFF40u}, {'P', 0x40u}},
         {"K0 P64 P320"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Files(c.segmentMs, c.hasVideo, c.tags), c.files) << c.what;
    }
}
