/*
 * Keeps one queue per stream and decides which notification may go out and which must be dropped.
 * Push adds at the back, Due hands out fronts and marks their streams busy, and Taken or Retry
 * must follow for each one handed out, or its stream stays blocked. The counts per kind, per URL
 * and in all are kept in step with the queues by hand. Nothing here locks, so calls must not
 * overlap.
 */
#include "serve/backend/notification_queue.h"

#include <algorithm>

namespace flvtool {
namespace {
const char kStop[] = "stop";
}

bool NotificationQueue::DropOldest(Stream& s, const std::string& kind,
                                   std::shared_ptr<Notification>& dropped) {
    // The front of a busy stream is being sent and Taken pops it later, so the search starts
    // behind it.
    for (size_t i = s.busy ? 1 : 0; i < s.queue.size(); ++i) {
        if (s.queue[i]->kind != kind) continue;
        dropped = std::move(s.queue[i]);
        s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(i));
        --s.kinds[kind];
        return true;
    }
    return false;
}

NotificationQueue::Dropped NotificationQueue::Push(std::shared_ptr<Notification> n) {
    Dropped dropped;
    Stream& s = streams_[n->key];
    // The count includes the one in flight. With a bound of 3 and three stops held, the first in
    // flight, a fourth pushes out the second; with a bound of 1 the newcomer itself is handed
    // back.
    if (s.kinds[n->kind] >= limits_.perStreamKind) {
        dropped.full = "stream";
        if (!DropOldest(s, n->kind, dropped.notification)) {
            dropped.notification = std::move(n);
            return dropped;
        }
        --size_;
    } else if (size_ >= limits_.total) {
        dropped.full = "all";
        // The stream with the most stops waiting gives its oldest.
        auto busiest = streams_.end();
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            Stream& other = it->second;
            const auto stops = other.kinds.find(kStop);
            if (stops == other.kinds.end() || stops->second == 0) continue;
            // A stream whose only stop is in flight has none to give up.
            if (other.busy && other.queue.front()->kind == kStop && stops->second == 1) continue;
            if (busiest == streams_.end() || stops->second > busiest->second.kinds[kStop]) {
                busiest = it;
            }
        }
        if (busiest == streams_.end() ||
            !DropOldest(busiest->second, kStop, dropped.notification)) {
            dropped.notification = std::move(n);
            // The lookup at the top may have just created this stream, and an empty entry must not
            // stay.
            if (s.queue.empty()) streams_.erase(dropped.notification->key);
            return dropped;
        }
        --size_;
        // If s itself was emptied it stays, since the newcomer is added to it below.
        if (busiest->second.queue.empty() && &busiest->second != &s) streams_.erase(busiest);
    }
    ++s.kinds[n->kind];
    s.queue.push_back(std::move(n));
    ++size_;
    return dropped;
}

std::vector<std::shared_ptr<Notification>> NotificationQueue::Due(
    std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<Notification>> due;
    for (auto& [key, s] : streams_) {
        if (s.busy || s.queue.empty()) continue;
        const std::shared_ptr<Notification>& first = s.queue.front();
        if (first->nextTry > now) continue;
        size_t& flying = inFlight_[first->url];
        if (flying >= limits_.perUrlInFlight) continue;
        ++flying;
        s.busy = true;
        if (first->tries == 0) first->firstTry = now;
        due.push_back(first);
    }
    return due;
}

// Must run before the front is popped, as it reads the URL from there.
void NotificationQueue::Release(Stream& s) {
    auto url = inFlight_.find(s.queue.front()->url);
    if (url != inFlight_.end() && --url->second == 0) inFlight_.erase(url);
    s.busy = false;
}

void NotificationQueue::Taken(const std::string& key) {
    auto it = streams_.find(key);
    if (it == streams_.end() || !it->second.busy) return;
    Stream& s = it->second;
    Release(s);
    --s.kinds[s.queue.front()->kind];
    s.queue.pop_front();
    --size_;
    if (s.queue.empty()) streams_.erase(it);
}

void NotificationQueue::Retry(const std::string& key, std::chrono::steady_clock::time_point at) {
    auto it = streams_.find(key);
    if (it == streams_.end() || !it->second.busy) return;
    Release(it->second);
    // It stays at the front, so the stream's later ones keep waiting behind it.
    it->second.queue.front()->nextTry = at;
}

size_t NotificationQueue::waiting(const std::string& key, const std::string& kind) const {
    auto it = streams_.find(key);
    if (it == streams_.end()) return 0;
    auto k = it->second.kinds.find(kind);
    return k == it->second.kinds.end() ? 0 : k->second;
}

}  // namespace flvtool
