// Picture order counts as a decoder computes them, and the presentation
// order and decoding delay derived from them. (The FFmpeg tests check whole
// x264 streams with B-frames; these cover what no encoder on the machine
// writes: pic_order_cnt_type 1, MSB wraps, memory management resets,
// fields.)
#include "input/picture_order.h"

#include <gtest/gtest.h>

#include <vector>

using namespace flvtool;

namespace {

SliceOrder Slice(uint32_t frameNum, uint32_t lsb, bool ref = true, bool idr = false) {
    SliceOrder s;
    s.frameNum = frameNum;
    s.pocLsb = lsb;
    s.nalRefIdc = ref ? 2 : 0;
    s.idr = idr;
    return s;
}

TEST(PocCounter, Type0WrapsTheMsbBothWays) {
    SpsInfo sps;
    sps.pocType = 0;
    sps.log2MaxPocLsb = 4;  // lsb 0-15
    PocCounter c;
    // Frames at POC 0, 8, 14, then lsb 2 (past the wrap: 18); lsb 12 is
    // more than half the range back (12); a non-reference frame does not
    // move the reference point, so lsb 6 is 22; exactly half the range is
    // no wrap (14 from 6: 30).
    const struct {
        uint32_t lsb;
        bool ref;
        int64_t want;
    } kSteps[] = {{0, true, 0},    {8, true, 8},  {14, true, 14}, {2, true, 18},
                  {12, false, 12}, {6, true, 22}, {14, true, 30}, {5, true, 37}};
    bool first = true;
    for (const auto& step : kSteps) {
        const auto poc = c.Next(Slice(0, step.lsb, step.ref, first), sps);
        EXPECT_EQ(poc.value, step.want) << "lsb " << step.lsb;
        EXPECT_EQ(poc.reset, first);
        first = false;
    }
}

TEST(PocCounter, Type0BottomFieldAndDeltaBottom) {
    SpsInfo sps;
    sps.pocType = 0;
    sps.log2MaxPocLsb = 8;
    PocCounter c;
    SliceOrder frame = Slice(0, 4, true, true);
    frame.deltaPocBottom = -1;  // bottom shown first: the frame's POC is the bottom's
    auto poc = c.Next(frame, sps);
    EXPECT_EQ(poc.top, 4);
    EXPECT_EQ(poc.bottom, 3);
    EXPECT_EQ(poc.value, 3);
    SliceOrder top = Slice(1, 8);
    top.fieldPic = true;
    SliceOrder bottom = top;
    bottom.bottomField = true;
    bottom.pocLsb = 9;
    EXPECT_EQ(c.Next(top, sps).value, 8);
    EXPECT_EQ(c.Next(bottom, sps).value, 9);
}

// pic_order_cnt_type 1 with a cycle of two reference frames (offsets 4 and
// 6), non-reference pictures 2 before their frame_num's expected count.
TEST(PocCounter, Type1ExpectedCountsFromTheCycle) {
    SpsInfo sps;
    sps.pocType = 1;
    sps.log2MaxFrameNum = 4;
    sps.offsetForRefFrame = {4, 6};
    sps.offsetForNonRefPic = -2;
    sps.offsetForTopToBottomField = 1;
    PocCounter c;
    // frame_num, reference, expected PicOrderCnt (the top field's: the
    // bottom is one later). absFrameNum n > 0 (one less for a non-reference
    // picture) gives (n-1)/2 whole cycles of 10 plus the offsets up to
    // (n-1)%2; a non-reference picture adds -2.
    const struct {
        uint32_t frameNum;
        bool ref;
        int64_t want;
    } kSteps[] = {
        {0, true, 0},    // IDR
        {1, true, 4},    // n=1: 4
        {2, false, 2},   // n=2-1=1: 4, then -2
        {2, true, 10},   // n=2: 4+6
        {3, true, 14},   // n=3: 10+4
        {15, true, 74},  // n=15: 7 cycles + 4
    };
    bool first = true;
    for (const auto& step : kSteps) {
        const auto poc = c.Next(Slice(step.frameNum, 0, step.ref, first), sps);
        first = false;
        EXPECT_EQ(poc.top, step.want) << step.frameNum;
        EXPECT_EQ(poc.bottom, step.want + 1) << step.frameNum;
        EXPECT_EQ(poc.value, step.want) << step.frameNum;
    }
    // frame_num wraps (15 -> 0): FrameNumOffset grows by MaxFrameNum (16),
    // absFrameNum 16: 7 cycles + 4 + 6 = 80.
    EXPECT_EQ(c.Next(Slice(0, 0), sps).value, 80);
    // The delta of the slice header is added.
    SliceOrder s = Slice(1, 0);
    s.deltaPoc[0] = 3;
    EXPECT_EQ(c.Next(s, sps).value, 84 + 3);
}

TEST(PocCounter, Type2FollowsDecodingOrder) {
    SpsInfo sps;
    sps.pocType = 2;
    sps.log2MaxFrameNum = 4;
    PocCounter c;
    EXPECT_EQ(c.Next(Slice(0, 0, true, true), sps).value, 0);
    EXPECT_EQ(c.Next(Slice(1, 0), sps).value, 2);
    EXPECT_EQ(c.Next(Slice(2, 0, false), sps).value, 3);  // non-reference: one less
    EXPECT_EQ(c.Next(Slice(2, 0), sps).value, 4);
    EXPECT_EQ(c.Next(Slice(15, 0), sps).value, 30);
    EXPECT_EQ(c.Next(Slice(0, 0), sps).value, 32);  // frame_num wrapped
}

// memory_management_control_operation 5: the picture's count becomes 0 and
// the counts after it are relative to it.
TEST(PocCounter, Mmco5StartsTheCountsAgain) {
    SpsInfo sps;
    sps.pocType = 0;
    sps.log2MaxPocLsb = 8;
    PocCounter c;
    c.Next(Slice(0, 0, true, true), sps);
    c.Next(Slice(1, 20), sps);
    SliceOrder reset = Slice(2, 40);
    reset.mmco5 = true;
    const auto poc = c.Next(reset, sps);
    EXPECT_TRUE(poc.reset);
    EXPECT_EQ(poc.value, 0);
    // The next lsb 4 follows the reset picture's top count (0), not 40.
    EXPECT_EQ(c.Next(Slice(0, 4), sps).value, 4);

    SpsInfo type2;
    type2.pocType = 2;
    PocCounter d;
    d.Next(Slice(0, 0, true, true), type2);
    d.Next(Slice(5, 0), type2);
    SliceOrder reset2 = Slice(6, 0);
    reset2.mmco5 = true;
    EXPECT_EQ(d.Next(reset2, type2).value, 0);
    EXPECT_EQ(d.Next(Slice(1, 0), type2).value, 2);  // frame_num 0 after the reset
}

// Presentation indices of pictures added in decoding order.
std::vector<uint64_t> Shown(const std::vector<DecodedPicture>& pictures, uint32_t depth) {
    Reorderer r(depth);
    std::vector<uint64_t> out;
    for (const DecodedPicture& p : pictures) {
        r.Add(p);
        while (r.Ready()) out.push_back(r.Take());
    }
    r.Finish();
    while (r.Ready()) out.push_back(r.Take());
    return out;
}

TEST(Reorderer, OutputProcessWithResetsAndDepth) {
    // I P B B | I B P: counts 0 6 2 4, then a reset: 0 4 2.
    const std::vector<DecodedPicture> pictures = {{0, true}, {6, false}, {2, false}, {4, false},
                                                  {0, true}, {4, false}, {2, false}};
    EXPECT_EQ(ReorderDepth(pictures), 1u);
    EXPECT_EQ(Shown(pictures, 1), (std::vector<uint64_t>{0, 3, 1, 2, 4, 6, 5}));
    // A larger depth shows the same order, later; too small a one shows
    // pictures out of order (the depth is what the stream needs).
    EXPECT_EQ(Shown(pictures, 3), (std::vector<uint64_t>{0, 3, 1, 2, 4, 6, 5}));
    EXPECT_EQ(Shown(pictures, 0), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    // B-pyramid: I P B b b (counts 0 8 4 2 6): two pictures precede the
    // first b in decoding order and follow it in presentation.
    const std::vector<DecodedPicture> pyramid = {
        {0, true}, {8, false}, {4, false}, {2, false}, {6, false}};
    EXPECT_EQ(ReorderDepth(pyramid), 2u);
    EXPECT_EQ(Shown(pyramid, 2), (std::vector<uint64_t>{0, 4, 2, 1, 3}));
    // No picture shown before it is decoded, `depth` frames late.
    const std::vector<uint64_t> shown = Shown(pyramid, 2);
    for (size_t k = 0; k < shown.size(); ++k) EXPECT_GE(shown[k] + 2, k) << k;
}

}  // namespace
