// The notifications (unpublish, stop, record) waiting for the backend, and
// the rules of who waits and who is dropped, as a class of their own so
// that they can be tested by tables.
//
// Each stream's notifications go out in order, one at a time: the next
// waits until the one before it was taken. A backend that hangs or is down
// holds them; so that one stream's backlog never costs another its
// notifications, the queue is bounded three ways:
//  - per stream and kind (`perStreamKind`): a popular stream's end brings
//    a `stop` per viewer; past the bound its oldest waiting `stop` is
//    dropped for the new one (the latest are the ones a backend still
//    wants);
//  - in all (`total`): then the oldest waiting `stop` of the stream with
//    the most of them goes first; an `unpublish` or a `record` is dropped
//    only when no `stop` is left to drop, and then it is the newcomer;
//  - in flight per URL (`perUrlInFlight`): a URL that hangs holds at most
//    that many connections, whatever its backlog.
#ifndef FLVPACK_TOOLS_SERVE_NOTIFICATION_QUEUE_H
#define FLVPACK_TOOLS_SERVE_NOTIFICATION_QUEUE_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace flvtool {

struct Notification {
    std::string url, key, kind, body;  // key: the stream (APP/NAME)
    std::chrono::steady_clock::time_point firstTry{}, nextTry{};
    int tries = 0;
};

class NotificationQueue {
public:
    struct Limits {
        size_t total = 10000;
        size_t perStreamKind = 1000;
        size_t perUrlInFlight = 8;
    };
    explicit NotificationQueue(Limits limits) : limits_(limits) {}

    // What Push dropped to make room, if anything: the newcomer itself or
    // an older one; `full` says which bound: "stream" or "all".
    struct Dropped {
        std::shared_ptr<Notification> notification;
        const char* full = "";
        explicit operator bool() const { return notification != nullptr; }
    };
    Dropped Push(std::shared_ptr<Notification> n);

    // The notifications to send now, each marked in flight: every stream's
    // first that is due and not in flight, while its URL is under its bound.
    std::vector<std::shared_ptr<Notification>> Due(std::chrono::steady_clock::time_point now);
    // The stream's notification in flight was taken (or given up): the next
    // one may go.
    void Taken(const std::string& key);
    // ... or is to be tried again at `at`.
    void Retry(const std::string& key, std::chrono::steady_clock::time_point at);

    size_t size() const { return size_; }
    size_t waiting(const std::string& key, const std::string& kind) const;

private:
    struct Stream {
        std::deque<std::shared_ptr<Notification>> queue;
        bool busy = false;  // queue.front() in flight
        std::map<std::string, size_t> kinds;
    };
    // The oldest notification of `kind` in `s` that is not in flight.
    static bool DropOldest(Stream& s, const std::string& kind,
                           std::shared_ptr<Notification>& dropped);
    void Release(Stream& s);

    const Limits limits_;
    std::map<std::string, Stream> streams_;
    std::map<std::string, size_t> inFlight_;  // by URL
    size_t size_ = 0;
};

}  // namespace flvtool

#endif
