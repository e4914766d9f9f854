// Calls the web backend's hooks (serve/backend/hook_event.h): POSTs of JSON over
// HTTP or HTTPS through libcurl's multi interface, on a thread of its own,
// so that no network thread ever waits for a backend.
//
// A decision (publish, play) is answered once: allowed by a 2xx status;
// refused by any other status, by no answer within the timeout, or by a
// backend that cannot be reached (fail closed). A backend that stops
// answering is said in the log once, and again once it answers.
//
// Decisions never wait behind notifications: each kind has its own
// connections, at most `decisionsPerUrl` decisions and `notificationsPerUrl`
// notifications in flight to one URL; the rest wait in serve, a decision
// until its timeout. A URL that fails is named in the log as itself.
//
// A notification (unpublish, stop, record) is delivered in order per
// stream: the next one for a stream waits until the one before it was
// taken (a 2xx). One the backend fails is retried after 1 s, then each wait
// twice the last, at most 30 s, for 10 minutes; then dropped and counted.
// What waits is bounded per stream and kind and in all
// (serve/backend/notification_queue.h); what is dropped is counted and said in
// the log once per episode.
//
// Each body is signed when a secret is set: X-Flvpack-Signature:
// sha256=HEX, the HMAC-SHA256 of the body keyed with the secret. HTTPS
// backends are checked against the system's CAs (never --insecure).
#ifndef FLVPACK_TOOLS_SERVE_HOOK_CLIENT_H
#define FLVPACK_TOOLS_SERVE_HOOK_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serve/backend/notification_queue.h"
#include "serve/base/deadlines.h"

namespace flvtool {

class HookClient {
public:
    struct Options {
        std::chrono::milliseconds timeout{3000};
        // The signing secret in force ("" when unsigned), read per request
        // (a reload on SIGHUP takes effect at once).
        std::function<std::string()> secret;
        size_t maxQueued = 10000;        // notifications waiting, all streams together
        size_t maxPerStreamKind = 1000;  // of one stream and kind (its viewers' stops)
        size_t decisionsPerUrl = 64;
        size_t notificationsPerUrl = 8;
        // Notifications: the first retry's wait, the longest, and how long
        // one is retried in all.
        std::chrono::milliseconds retryFirst = deadlines::kHookRetryFirst,
                                  retryMax = deadlines::kHookRetryMax,
                                  retryFor = deadlines::kHookRetryFor;
    };
    explicit HookClient(Options options);
    ~HookClient();
    HookClient(const HookClient&) = delete;
    HookClient& operator=(const HookClient&) = delete;

    // `answer(allowed)` is called once, on the hook thread, within the
    // timeout (or at Stop, refused).
    using Answer = std::function<void(bool allowed)>;
    void Ask(const std::string& url, std::string body, Answer answer);
    // A notification of `kind` ("unpublish", "stop", "record") for stream `key`.
    void Tell(const std::string& url, const std::string& key, const std::string& kind,
              std::string body);
    // Ends the thread: decisions waiting are refused, notifications left
    // are dropped (their count said in the log).
    void Stop();

    uint64_t dropped() const { return dropped_.load(); }
    std::chrono::milliseconds timeout() const { return options_.timeout; }

private:
    struct Request;
    struct Transfer;
    void Run();
    void TakeFinished();
    void RefuseOverdue();
    void Drop();
    void Free(Transfer& t);
    void Start(std::unique_ptr<Transfer> t);
    void Done(Transfer& t, bool ok, const std::string& why);
    void Take(std::shared_ptr<Notification> n);
    void StartDecisions();
    void Failing(const std::string& url, const std::string& why, bool decides);
    void Answering(const std::string& url);

    const Options options_;
    void* multi_;  // CURLM
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Request>> incoming_;  // decisions and notifications
    bool stop_ = false;
    // Hook thread only.
    std::vector<std::unique_ptr<Transfer>> transfers_;
    // Decisions by URL: those in flight, and those waiting for a slot.
    std::map<std::string, size_t> asking_;
    std::map<std::string, std::deque<std::shared_ptr<Request>>> waitingDecisions_;
    NotificationQueue notifications_;
    std::map<std::string, bool> failing_;  // URLs said to be failing
    std::set<std::string> fullStreams_;    // APP/NAME kind said to be dropping
    bool overflowing_ = false;
    std::atomic<uint64_t> dropped_{0};
};

// A hook's URL as the log shows it: scheme, host and path, no query or
// user (either may hold a secret).
std::string ShownHookUrl(const std::string& url);

}  // namespace flvtool

#endif
