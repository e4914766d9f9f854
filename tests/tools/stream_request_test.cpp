// Who asks for which stream: APP/NAME split at its first '/' (a stream of
// the command line has no app), and how the log names the connection.
#include "serve/admission/stream_request.h"

#include <gtest/gtest.h>

#include <string>

using namespace flvtool;

TEST(StreamRequest, NamesAndProtocols) {
    const struct {
        const char *full, *protocol, *app, *name, *via;
    } cases[] = {
        {"live/cam", "rtmp", "live", "cam", "rtmp"}, {"live/cam", "rtmps", "live", "cam", "rtmps"},
        {"cam", "http", "", "cam", "http"},          {"cam", "https", "", "cam", "http"},
        {"live/cam", "ws", "live", "cam", "http"},   {"live/cam", "wss", "live", "cam", "http"},
        {"a/b/c", "http", "a", "b/c", "http"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.full) + " over " + c.protocol);
        const StreamRequest r = RequestOf(c.full, "key=k", "127.0.0.1:5000",
                                          asio::ip::make_address("127.0.0.1"), c.protocol);
        EXPECT_EQ(r.app, c.app);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.full(), c.full);
        EXPECT_EQ(r.via(), c.via);
        EXPECT_EQ(r.query, "key=k");
    }
}
