// The notifications waiting for the backend: in order per stream, one in
// flight per stream, a bound per URL in flight, and what is dropped when a
// bound per stream and kind or in all is reached.
#include "serve/backend/notification_queue.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace flvtool;

namespace {

using Clock = std::chrono::steady_clock;

// Steps, one a word group separated by ';':
//   + ID STREAM KIND [URL]  a notification (URL "u" unless given)
//   due [MS]                those sent now (at MS, default 0)
//   ok STREAM / retry STREAM MS  the stream's notification in flight taken / tried again at MS
// What the run says: for each `+` that dropped one, "-ID(stream|all)";
// for each `due`, "[ID ID]".
std::string Replay(NotificationQueue::Limits limits, const std::string& steps) {
    NotificationQueue q(limits);
    const Clock::time_point zero{};
    std::string out;
    std::istringstream all(steps);
    std::string step;
    while (std::getline(all, step, ';')) {
        std::istringstream words(step);
        std::string op;
        words >> op;
        if (op == "+") {
            auto n = std::make_shared<Notification>();
            std::string url = "u";
            words >> n->body >> n->key >> n->kind >> url;
            n->url = url;
            const auto dropped = q.Push(n);
            if (dropped) out += "-" + dropped.notification->body + "(" + dropped.full + ")";
        } else if (op == "due") {
            int ms = 0;
            words >> ms;
            out += "[";
            std::string sep;
            for (const auto& n : q.Due(zero + std::chrono::milliseconds(ms))) {
                out += sep + n->body;
                sep = " ";
            }
            out += "]";
        } else if (op == "ok") {
            std::string key;
            words >> key;
            q.Taken(key);
        } else if (op == "retry") {
            std::string key;
            int ms = 0;
            words >> key >> ms;
            q.Retry(key, zero + std::chrono::milliseconds(ms));
        }
    }
    return out + " size " + std::to_string(q.size());
}

struct Case {
    const char* what;
    NotificationQueue::Limits limits;
    const char* steps;
    const char* said;
};

TEST(NotificationQueue, OrderBoundsAndDrops) {
    const Case cases[] = {
        {"one in flight per stream, in order",
         {100, 100, 8},
         "+ a1 A unpublish; + a2 A record; + b1 B stop; due; due; ok A; due; ok A; due",
         "[a1 b1][][a2][] size 1"},
        {"a URL's bound in flight",
         {100, 100, 2},
         "+ a A stop; + b B stop; + c C stop; + d D stop v; due; ok A; due",
         "[a b d][c] size 3"},
        {"a retry waits for its time, ahead of the stream's next",
         {100, 100, 8},
         "+ a1 A stop; + a2 A stop; due; retry A 1000; due 999; due 1000; ok A; due 1000",
         "[a1][][a1][a2] size 1"},
        {"a stream's bound of a kind drops its oldest waiting one",
         {100, 2, 8},
         "+ s1 A stop; + s2 A stop; + s3 A stop; due; + s4 A stop; + u1 A unpublish; ok A; due",
         "-s1(stream)[s2]-s3(stream)[s4] size 2"},
        {"...never the one in flight",
         {100, 1, 8},
         "+ s1 A stop; due; + s2 A stop; + s3 A stop",
         "[s1]-s2(stream)-s3(stream) size 1"},
        {"in all: the busiest stream's oldest stop first, then the newcomer",
         {3, 100, 8},
         "+ a1 A stop; + a2 A stop; + b1 B unpublish; + c1 C record; + d1 D unpublish; "
         "+ e1 E unpublish; due",
         "-a1(all)-a2(all)-e1(all)[b1 c1 d1] size 3"},
        {"in all: a stop in flight is not dropped",
         {1, 100, 8},
         "+ a1 A stop; due; + b1 B stop; ok A; + b2 B stop; due",
         "[a1]-b1(all)[b2] size 1"},
        {"one stream's viewers cannot take another's notifications",
         {10, 5, 8},
         "+ s1 A stop; + s2 A stop; + s3 A stop; + s4 A stop; + s5 A stop; + s6 A stop; "
         "+ s7 A stop; + b1 B unpublish; + b2 B record; + b3 B record; + b4 B unpublish; "
         "+ b5 B record; + b6 B unpublish; due",
         "-s1(stream)-s2(stream)-s3(all)[s4 b1] size 10"},
    };
    for (const Case& c : cases) EXPECT_EQ(Replay(c.limits, c.steps), c.said) << c.what;
}

}  // namespace
