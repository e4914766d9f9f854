// Which services a stream gets by its name: --record and its patterns,
// --push targets.
#include "serve/services/service_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvtool {
namespace {

TEST(ServicePlan, ByTheStreamsName) {
    // A list of pairs, since one stream may have several targets: live/cam stands here twice, and
    // both its hosts are expected in this order.
    const std::vector<std::pair<std::string, std::string>> pushes = {
        {"live/cam", "rtmp://a.example/live/cam"},
        {"live/cam", "rtmps://b.example/app/key"},
        {"demo", "rtmp://c.example/live/demo"},
        {"live/bad", "http://not-rtmp/"},
    };
    struct Case {
        std::string name;
        bool recording;
        std::vector<std::string> patterns;
        std::string stream;
        bool record;
        std::vector<std::string> pushedTo;  // the targets' hosts
    };
    // With recording on, an empty pattern list takes live/x, while "*" takes demo but not live/x,
    // because of the '/' in it. Pushes go by the stream's name whatever is recorded: live/cam gets
    // its two hosts in cases that record it and in cases that do not.
    const std::vector<Case> cases = {
        {"no --record: nothing recorded", false, {}, "live/cam", false, {"a.example", "b.example"}},
        {"--record without patterns: every stream", true, {}, "live/x", true, {}},
        {"a pattern that names it", true, {"live/*"}, "live/x", true, {}},
        {"* does not cross a '/'", true, {"*"}, "live/x", false, {}},
        {"* names a stream of the command line", true, {"*"}, "demo", true, {"c.example"}},
        {"one of several",
         true,
         {"other/*", "live/c?m"},
         "live/cam",
         true,
         {"a.example", "b.example"}},
        {"none matches", true, {"other/*"}, "live/cam", false, {"a.example", "b.example"}},
        {"a URL that does not parse is left out", false, {}, "live/bad", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The true given last has to come back as insecure on the targets of the plan.
        const ServicePlanner planner(c.recording, c.patterns, pushes, true);
        const ServicePlan plan = planner.For(c.stream);
        EXPECT_EQ(plan.record, c.record);
        std::vector<std::string> hosts;
        for (const RtmpTarget& t : plan.pushes) {
            hosts.push_back(t.host);
            EXPECT_TRUE(t.insecure);
        }
        // Whole lists are compared, so a missing, extra or misplaced target fails.
        EXPECT_EQ(hosts, c.pushedTo);
    }
}

}  // namespace
}  // namespace flvtool
