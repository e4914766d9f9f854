// The stream directory: who may publish which name (keys, the stream's own
// or the server's, loopback without one, the names allowed), and an ended
// publication leaving the directory and freed once its last holder lets go.
#include "serve/admission/stream_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace flvtool;

namespace {

// The directory calls this to make a stream for a name it takes. The stream gets default
// StreamOptions, whatever ServeOptions the directory itself was given.
StreamDirectory::MakeStream Maker() {
    return [](const std::string& name, const std::string& input) {
        return std::make_shared<LiveStream>(name, input, StreamOptions{});
    };
}

TEST(StreamDirectory, WhoMayPublish) {
    // Four set-ups: no key at all, one key for the server, one for live/cam alone, and both. With
    // both, live/cam takes only its own key and the server's is refused there, while live/other
    // still takes the server's.
    ServeOptions none, global, own, both;
    global.secrets.publishKey = "key-of-the-server";
    own.secrets.publishKeys["live/cam"] = "key-of-the-cam";
    both.secrets.publishKey = "key-of-the-server";
    both.secrets.publishKeys["live/cam"] = "key-of-the-cam";
    const struct {
        const ServeOptions* options;
        const char *app, *name, *query, *peer;
        const char* why;  // empty: taken
    } cases[] = {
        {&none, "live", "cam", "", "127.0.0.1", ""},
        {&none, "live", "cam", "", "::ffff:127.0.0.1", ""},
        {&none, "live", "cam", "", "::1", ""},
        {&none, "live", "cam", "key=anything", "10.0.0.5", "not from loopback"},
        {&global, "live", "cam", "key=key-of-the-server", "10.0.0.5", ""},
        {&global, "live", "cam", "a=1&key=key-of-the-server&b=2", "10.0.0.5", ""},
        {&global, "live", "cam", "key=key-of-the-serve", "10.0.0.5", "wrong or missing"},
        {&global, "live", "cam", "", "127.0.0.1", "wrong or missing"},
        {&global, "live", "cam", "mykey=key-of-the-server", "10.0.0.5", "wrong or missing"},
        {&own, "live", "cam", "key=key-of-the-cam", "10.0.0.5", ""},
        {&own, "live", "other", "key=key-of-the-cam", "127.0.0.1", "no key for it"},
        {&both, "live", "cam", "key=key-of-the-server", "10.0.0.5", "wrong or missing"},
        {&both, "live", "other", "key=key-of-the-server", "10.0.0.5", ""},
        {&none, "live", "ca m", "", "127.0.0.1", "not a stream name"},
        {&none, "live", ".hidden", "", "127.0.0.1", "not a stream name"},
        {&none, "", "cam", "", "127.0.0.1", "not a stream name"},
        {&none, "live", "cam\r\nx", "", "127.0.0.1", "not a stream name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.app) + "/" + c.name + "?" + c.query + " from " + c.peer);
        Tally tally;
        // A new directory for each case, so that live/cam taken in one is not already there in the
        // next.
        StreamDirectory directory(*c.options, Maker(), tally);
        PublishDecision decision;
        std::string why;
        std::chrono::milliseconds delay{};
        const auto stream = directory.TakePublication(
            c.app, c.name, c.query, asio::ip::make_address(c.peer), decision, why, delay);
        // An empty why means the publication must be taken; the directory then finds the same
        // stream under APP/NAME.
        if (*c.why == '\0') {
            ASSERT_NE(stream, nullptr) << why;
            EXPECT_EQ(directory.Find(std::string(c.app) + "/" + c.name), stream);
        } else {
            EXPECT_EQ(stream, nullptr);
            // The text may stand anywhere in the reason, so the wording around it can change
            // without breaking the test.
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            EXPECT_NE(decision.code.find("NetStream.Publish."), std::string::npos);
        }
    }
}

TEST(StreamDirectory, AnEndedPublicationIsFreedByItsLastHolder) {
    ServeOptions options;
    // With no grace, a stream that nobody publishes can end at the next sweep, after a few
    // milliseconds of waiting.
    options.publishGraceMs = 0;
    Tally tally;
    StreamDirectory directory(options, Maker(), tally);
    PublishDecision decision;
    std::string why;
    std::chrono::milliseconds delay{};
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // This pointer plays the viewer, the holder that outlives the publication. The steps below
    // depend on their order, as each sweep acts on what the one before left.
    std::shared_ptr<LiveStream> viewer =
        directory.TakePublication("live", "cam", "", loopback, decision, why, delay);
    ASSERT_NE(viewer, nullptr) << why;
    // Watches the stream without keeping it alive, to tell when it is really freed.
    std::weak_ptr<LiveStream> weak = viewer;
    // Taken again while nobody publishes it: the same stream.
    EXPECT_EQ(directory.TakePublication("live", "cam", "", loopback, decision, why, delay), viewer);

    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past its grace of 0
    EXPECT_FALSE(directory.Sweep());  // it ends and leaves; a viewer still holds it
    EXPECT_EQ(directory.Find("live/cam"), nullptr);
    EXPECT_TRUE(directory.Status().empty());
    int reachable = 0;
    directory.ForEach([&](LiveStream&) { ++reachable; });
    EXPECT_EQ(reachable, 1);  // still reachable, to let its viewers go at shutdown
    // The viewer's was the last owning pointer. Had the directory kept one of its own after the
    // sweep, the stream would not expire here.
    viewer.reset();
    EXPECT_TRUE(weak.expired());
    // Sweep returns true once for a stream freed since the last call, then false again as there is
    // nothing new to tell.
    EXPECT_TRUE(directory.Sweep());  // freed since the last sweep
    EXPECT_FALSE(directory.Sweep());

    // The name is free again: a new stream.
    const auto again = directory.TakePublication("live", "cam", "", loopback, decision, why, delay);
    ASSERT_NE(again, nullptr);
    // After Close the stream is no longer found, and a name never used before is refused too,
    // although loopback could publish it until then.
    directory.Close();
    EXPECT_EQ(directory.Find("live/cam"), nullptr);
    EXPECT_EQ(directory.TakePublication("live", "new", "", loopback, decision, why, delay),
              nullptr);
}

}  // namespace
