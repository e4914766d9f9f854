// A publisher's lease on its stream: the stream takes tracks from its
// latest lease only, a lease that ends pauses the stream only if it is the
// latest, and each lease says its end exactly once, however often it is
// ended (the publisher unpublishes, then its connection closes).
#include "serve/stream/publish_lease.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "avc_config.h"
#include "rtmp/published_media.h"

using namespace flvtool;

namespace {

// A publisher's tracks: its AVC sequence header taken.
PublishedMedia Tracks() {
    PublishedMedia media;
    std::vector<uint8_t> body = testing_avc::Config(4);
    MediaPacket packet;
    PublishedMedia::Taken taken;
    std::string error;
    EXPECT_TRUE(media.Take(9, 0, body, packet, taken, error)) << error;
    return media;
}

TEST(PublishLease, TheLatestFeedsTheStreamAndEachEndsOnce) {
    auto stream = std::make_shared<LiveStream>("live/cam", "rtmp:live/cam", StreamOptions{});
    PublishedMedia tracks = Tracks();
    int firstEnded = 0, secondEnded = 0;
    std::string error;
    {
        auto first = std::make_unique<PublishLease>(stream, [&] { ++firstEnded; });
        ASSERT_TRUE(first->Begin(0, tracks, false, error, nullptr)) << error;
        EXPECT_EQ(stream->Status().state, "live");
        EXPECT_TRUE(stream->publishLive());

        // An encoder that reconnects takes the stream over.
        PublishLease second(stream, [&] { ++secondEnded; });
        ASSERT_TRUE(second.Begin(0, tracks, false, error, nullptr)) << error;
        EXPECT_EQ(stream->Status().reconnects, 1u);

        // The old connection goes: told, but the stream stays the new one's.
        first->End();
        first->End();
        first.reset();
        EXPECT_EQ(firstEnded, 1);
        EXPECT_TRUE(stream->publishLive());
        EXPECT_EQ(stream->Status().state, "live");

        second.End();
        EXPECT_EQ(secondEnded, 1);
        EXPECT_FALSE(stream->publishLive());
        EXPECT_EQ(stream->Status().state, "reconnecting");
        // Once ended, its late tracks are not taken.
        EXPECT_TRUE(second.Begin(0, tracks, false, error, nullptr));
        EXPECT_FALSE(stream->publishLive());
    }
    EXPECT_EQ(secondEnded, 1);  // the destructor ends nothing twice
}

}  // namespace
