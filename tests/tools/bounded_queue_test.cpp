// A receiver's queue and its bound: when it is over, and what is shed.
// Tags by letter: H a header, S a sequence header, K a key frame, P
// another video frame, A audio; each 100 bytes, at the ms given.
#include "serve/stream/bounded_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvtool {
namespace {

struct Queued {
    char kind;
    uint32_t ms;
};

TagPtr Make(Queued q) {
    auto t = std::make_shared<LiveTag>();
    using Kind = LiveTag::Kind;
    // Both 'K' and 'P' fall through to Video, and only keyFrame tells them apart. 'R' lands there
    // too at first, and the check further down makes it a Header.
    t->kind = q.kind == 'H'   ? Kind::Header
              : q.kind == 'S' ? Kind::SequenceHeader
              : q.kind == 'A' ? Kind::Audio
                              : Kind::Video;
    t->keyFrame = q.kind == 'K';
    t->flowMs = q.ms;
    // Each byte is the tag's letter, so Kinds can later read the order of the queue back from byte
    // 0. With 100 bytes a tag, queue sizes in the cases are simply 100 times the number of
    // letters.
    t->bytes.assign(100, static_cast<uint8_t>(q.kind));
    // 'H' a stream header with video and audio, 'R' one with audio alone
    // (the file header's TypeFlags).
    if (q.kind == 'R') t->kind = Kind::Header;
    if (t->kind == Kind::Header) {
        // Byte 4 holds TypeFlags in an FLV file header. Writing it leaves byte 0, the letter, as
        // it was.
        t->bytes[4] = q.kind == 'R' ? kFlvHasAudio : kFlvHasAudio | kFlvHasVideo;
    }
    return t;
}

// Tags go in by plain push_back, which may take the queue past its limits: the byte cases below
// rely on six tags staying in a queue bounded at 500 bytes.
BoundedQueue Fill(const std::vector<Queued>& tags, const ViewerLimits& limits) {
    BoundedQueue queue(limits);
    for (const Queued& q : tags) queue.push_back(Make(q));
    return queue;
}

// Reads the letters by popping, so the queue is empty afterwards. Check anything else about a
// queue, such as bytes(), before calling this.
std::string Kinds(BoundedQueue& queue) {
    std::string s;
    while (!queue.empty()) s += static_cast<char>(queue.pop_front()->bytes[0]);
    return s;
}

TEST(BoundedQueue, OverTheBound) {
    ViewerLimits limits;
    limits.maxDelayMs = 1000;
    // Five tags fill this exactly, and a sixth is 100 bytes too many.
    limits.maxQueueBytes = 500;
    struct Case {
        std::string name;
        std::vector<Queued> tags;
        // The slacks are added to the bounds: live time 1500 with the oldest frame at 0 passes
        // because 1500 is within 1000 + 600, and 600 bytes pass with a slack of 100.
        uint32_t liveMs, slackMs;
        size_t slackBytes;
        bool over;
    };
    // Reaching a bound is not being over it: a frame 1000 ms behind passes and one 1001 ms behind
    // does not. In the wrap case the age is 0x100 - 0xFFFFFF00 in 32-bit arithmetic, which is 512
    // ms; a plain comparison of the two times would go wrong there.
    const std::vector<Case> cases = {
        {"within both", {{'H', 0}, {'K', 0}, {'P', 40}}, 1000, 0, 0, false},
        {"the oldest frame too far behind", {{'K', 0}, {'P', 40}}, 1001, 0, 0, true},
        // Headers do not count for time: the oldest frame does.
        {"a header before a recent frame", {{'H', 0}, {'S', 0}, {'K', 900}}, 1500, 0, 0, false},
        {"a joiner's backlog allowed", {{'K', 0}, {'P', 40}}, 1500, 600, 0, false},
        {"too many bytes",
         {{'K', 0}, {'P', 1}, {'P', 2}, {'P', 3}, {'P', 4}, {'P', 5}},
         5,
         0,
         0,
         true},
        {"bytes within the slack",
         {{'K', 0}, {'P', 1}, {'P', 2}, {'P', 3}, {'P', 4}, {'P', 5}},
         5,
         0,
         100,
         false},
        // The stream's 32-bit clock wraps.
        {"across the wrap", {{'K', 0xFFFFFF00u}}, 0x100, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedQueue queue = Fill(c.tags, limits);
        EXPECT_EQ(queue.Over(c.liveMs, c.slackMs, c.slackBytes), c.over);
    }
}

TEST(BoundedQueue, Shedding) {
    struct Case {
        std::string name;
        std::vector<Queued> tags;
        std::string afterPFrames;
        // True when P frames were dropped after the last key frame kept. A queue that ends on its
        // key frame gives false, even though an earlier P frame went.
        bool openGop;
        std::string afterMedia;
    };
    // In the first case three P frames of eight tags go, leaving SKAKA and 500 bytes; dropping the
    // media then takes four more and leaves the sequence header's 100 bytes. Headers survive both
    // steps.
    const std::vector<Case> cases = {
        {"a whole GOP and an open one",
         {{'S', 0}, {'K', 0}, {'P', 40}, {'A', 40}, {'P', 80}, {'K', 120}, {'P', 160}, {'A', 170}},
         "SKAKA",
         true,
         "S"},
        {"ending on a key frame", {{'K', 0}, {'P', 40}, {'K', 80}}, "KK", false, ""},
        {"audio and headers only", {{'H', 0}, {'A', 0}, {'A', 20}}, "HAA", false, "H"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ViewerLimits limits;
        BoundedQueue queue = Fill(c.tags, limits);
        bool openGop = false;
        const uint64_t dropped = queue.DropPFrames(openGop);
        EXPECT_EQ(openGop, c.openGop);
        EXPECT_EQ(dropped, c.tags.size() - c.afterPFrames.size());
        EXPECT_EQ(queue.bytes(), 100 * c.afterPFrames.size());
        // Kinds would empty the queue that DropMedia still has to work on, so the order after the
        // first step is read from a second queue filled and shed alike.
        BoundedQueue copy = Fill(c.tags, limits);
        copy.DropPFrames(openGop);
        EXPECT_EQ(Kinds(copy), c.afterPFrames);
        EXPECT_EQ(queue.DropMedia(), c.afterPFrames.size() - c.afterMedia.size());
        EXPECT_EQ(queue.bytes(), 100 * c.afterMedia.size());
        EXPECT_EQ(Kinds(queue), c.afterMedia);
    }
}

// A receiver with a thread of its own takes each tag: frames before the
// first key frame are left out while it waits for one; over the bound it
// sheds every frame and waits again.
TEST(BoundedQueue, TakenLive) {
    ViewerLimits limits;
    limits.maxDelayMs = 1000;
    struct Case {
        std::string name;
        bool hasVideo, waitKey;
        std::vector<Queued> tags;
        std::string queued;
        // Counts what was shed for being over the bound. Tags left out while a key frame is
        // awaited are not in it.
        uint64_t dropped;
        bool waitsAfter;
    };
    // Traced for the case with a later key frame: at 1100 the key frame at 0 is over 1000 ms old,
    // so K, P and the new P go, which makes 3. The P at 1140 is left out uncounted, and the K at
    // 1200 ends the wait. With audio only there is nothing to wait for, so the tag at 1120 is
    // queued straight away.
    const std::vector<Case> cases = {
        {"waiting for a key frame",
         true,
         true,
         {{'P', 0}, {'A', 10}, {'K', 40}, {'A', 50}},
         "KA",
         0,
         false},
        {"headers while it waits", true, true, {{'S', 0}, {'P', 0}, {'K', 40}}, "SK", 0, false},
        {"over the bound: every frame goes, then the next key frame",
         true,
         false,
         {{'S', 0}, {'K', 0}, {'P', 40}, {'P', 1100}, {'P', 1140}, {'K', 1200}},
         "SK",
         3,
         false},
        {"over the bound, audio only: it goes on at once",
         false,
         false,
         {{'A', 0}, {'A', 1100}, {'A', 1120}},
         "A",
         2,
         false},
        {"joined before the header of a stream with video",
         true,
         true,
         {{'H', 0}, {'A', 0}, {'K', 40}},
         "HK",
         0,
         false},
        {"joined before the header of an audio-only stream: no key frame awaited",
         true,
         true,
         {{'R', 0}, {'A', 0}, {'A', 20}},
         "RAA",
         0,
         false},
        {"over the bound with no key frame after it",
         true,
         false,
         {{'K', 0}, {'P', 1100}, {'P', 1140}},
         "",
         2,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedQueue queue(limits);
        // This state belongs to the receiver and lasts from one TakeLive call to the next, so the
        // locals are set up once per case, outside the loop over tags.
        uint32_t liveMs = 0;
        bool waitKey = c.waitKey;
        bool hasVideo = c.hasVideo;
        uint64_t dropped = 0;
        for (const Queued& q : c.tags)
            dropped += queue.TakeLive(Make(q), hasVideo, liveMs, waitKey);
        EXPECT_EQ(Kinds(queue), c.queued);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(waitKey, c.waitsAfter);
        // The live time follows every tag offered, including those shed or left out: in the last
        // case it ends at 1140 with an empty queue.
        EXPECT_EQ(liveMs, c.tags.back().ms);
    }
}

}  // namespace
}  // namespace flvtool
