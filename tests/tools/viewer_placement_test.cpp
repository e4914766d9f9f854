// A published stream's viewers go to its publisher's thread until it has
// kTogether of them there; a stream without a publisher thread (one of the
// command line) leaves its viewers where they were accepted.
#include "serve/stream/viewer_placement.h"

#include <gtest/gtest.h>

using namespace flvtool;

TEST(ViewerPlacement, SmallStreamsStayWithTheirPublisherBigOnesSpread) {
    constexpr size_t N = ViewerPlacement::kTogether;
    struct Case {
        size_t accepted, publisher, there, expected;
    } const cases[] = {
        {2, 0, 0, 0},              // the first viewer: to the publisher
        {3, 1, 1, 1},              // a second one
        {1, 1, 5, 1},              // accepted there already
        {2, 0, N - 1, 0},          // the last that fits
        {2, 0, N, 2},              // full: where it was accepted
        {3, 0, 4000, 3},           // a big stream spreads
        {2, kNoThread, 0, 2},      // a stream of the command line
        {0, kNoThread, 10000, 0},  //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ViewerPlacement::Thread(c.accepted, c.publisher, c.there), c.expected)
            << "accepted " << c.accepted << ", publisher " << c.publisher << ", " << c.there
            << " there";
    }
}
