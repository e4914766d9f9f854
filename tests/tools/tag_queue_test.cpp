// A viewer's tag queue: a ring that keeps its order across wrap-around and
// growth, and through the filtering that drops frames for a late viewer.
#include "serve/stream/tag_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace flvtool {
namespace {

TagPtr Tag(uint64_t seq, bool key = false) {
    auto t = std::make_shared<LiveTag>();
    t->seq = seq;
    t->keyFrame = key;
    return t;
}

std::vector<uint64_t> Seqs(const TagQueue& q) {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < q.size(); ++i) v.push_back(q[i]->seq);
    return v;
}

TEST(TagQueue, KeepsOrderAcrossWrapAroundAndGrowth) {
    TagQueue q;
    uint64_t next = 1, expect = 1;
    // Mostly steady, so the ring wraps many times, with bursts that make it
    // grow while its contents straddle the end.
    for (int round = 0; round < 50; ++round) {
        const int burst = round % 10 == 9 ? 150 : 5;
        for (int i = 0; i < burst; ++i) q.push_back(Tag(next++));
        while (q.size() > 3) ASSERT_EQ(q.pop_front()->seq, expect++);
    }
    while (!q.empty()) ASSERT_EQ(q.pop_front()->seq, expect++);
    EXPECT_EQ(expect, next);
}

TEST(TagQueue, FilterKeepsTheRestInOrderAndReleasesTheDropped) {
    TagQueue q;
    for (int i = 0; i < 40; ++i) {  // the ring's start moved on: what follows wraps
        q.push_back(Tag(0));
        q.pop_front();
    }
    std::vector<TagPtr> held;
    for (uint64_t s = 1; s <= 100; ++s) {
        held.push_back(Tag(s, s % 10 == 1));
        q.push_back(held.back());
    }
    q.Filter([](const TagPtr& t) { return t->keyFrame || t->seq > 95; });
    EXPECT_EQ(Seqs(q),
              (std::vector<uint64_t>{1, 11, 21, 31, 41, 51, 61, 71, 81, 91, 96, 97, 98, 99, 100}));
    EXPECT_EQ(held[1].use_count(), 1);  // a dropped tag is no longer held by the queue
    EXPECT_EQ(held[10].use_count(), 2);
    q.push_back(Tag(101));
    EXPECT_EQ(q.pop_front()->seq, 1u);
    EXPECT_EQ(q.size(), 15u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(held[0].use_count(), 1);
}

}  // namespace
}  // namespace flvtool
