/*
 * Queues hook calls from other threads and carries them out as libcurl transfers on one hook
 * thread. Ask and Tell put a request in `incoming_` under `mutex_` and wake Run, which starts
 * decisions at once and files notifications in `streams_` by key. Finished transfers pass through
 * Done, which answers a decision, or pops a notification or sets its next try. State outside the
 * mutex belongs to the hook thread, so nothing but curl_multi_wakeup may touch `multi_` from
 * elsewhere while it runs.
 */
#include "serve/hook_client.h"

#include <curl/curl.h>

#include <algorithm>

#include "serve/log.h"
#include "serve/play_token.h"

namespace flvtool {

// One call to make, shared between a stream's queue and its transfer, so a retry sends the same
// body again. An empty `key` is what marks a decision throughout, so Tell needs a key that is not
// empty: `answer` is not set there.
struct HookClient::Request {
    std::string url, key, body;  // key: a notification's stream; "" for a decision
    Answer answer;               // a decision's
    std::chrono::steady_clock::time_point firstTry{}, nextTry{};
    int tries = 0;
};

// One attempt at a request. It keeps the request alive because libcurl reads the body in place; a
// null `request` means finished and waiting for Run to free the handle.
struct HookClient::Transfer {
    std::shared_ptr<Request> request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::chrono::steady_clock::time_point deadline;
};

namespace {

using Clock = std::chrono::steady_clock;

// Claims every byte, since libcurl aborts a transfer whose callback returns less; without a
// callback the body would go to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string ShownHookUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    const size_t query = rest.find_first_of("?#");
    // The query goes first, so that a '/' or '@' inside it cannot mislead the searches below.
    // "u:p@host/a@b?x=1" becomes "u:p@host/a@b"; the '@' is then sought backwards from the first
    // slash, which leaves "host/a@b".
    if (query != std::string::npos) rest.resize(query);
    const size_t slash = rest.find('/');
    const size_t at = rest.rfind('@', slash);
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return Shown((scheme == std::string::npos ? "" : url.substr(0, scheme + 3)) + rest, 96);
}

HookClient::HookClient(Options options) : options_(std::move(options)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // However many clients wait on the backend, it gets at most this many
    // connections from serve; the rest queue in libcurl.
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 64L);
    // Started in the body, not the initializer list: Run uses members declared after `thread_`,
    // which must exist by then.
    thread_ = std::thread([this] { Run(); });
}

HookClient::~HookClient() {
    // The thread must have ended before the multi handle goes; on its way out Run has removed the
    // easy handles from it.
    Stop();
    curl_multi_cleanup(multi_);
}

void HookClient::Ask(const std::string& url, std::string body, Answer answer) {
    auto r = std::make_shared<Request>();
    r->url = url;
    r->body = std::move(body);
    r->answer = std::move(answer);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_) {
            incoming_.push_back(std::move(r));
            r = nullptr;
        }
    }
    // Still set only if Stop came first. The refusal then runs on the caller's thread, and outside
    // the lock, so that the callback may call back into this class.
    if (r) {
        r->answer(false);
        return;
    }
    curl_multi_wakeup(multi_);
}

void HookClient::Tell(const std::string& url, const std::string& key, std::string body) {
    auto r = std::make_shared<Request>();
    r->url = url;
    r->key = key;
    r->body = std::move(body);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        incoming_.push_back(std::move(r));
    }
    curl_multi_wakeup(multi_);
}

void HookClient::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
}

void HookClient::Start(const std::shared_ptr<Request>& r) {
    auto t = std::make_unique<Transfer>();
    t->request = r;
    t->easy = curl_easy_init();
    // Counted from here, not from when libcurl gets a connection for it, so time spent behind the
    // connection limit is included.
    t->deadline = Clock::now() + options_.timeout;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so it must stay unchanged until the handle is cleaned up.
    // The explicit size lets it hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(r->body.size()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which do not mix with threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: its 3xx status counts as a refusal, or as a failed try for a
    // notification.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "flvpack-serve");
    // Run gets from the finished handle back to its Transfer this way. The pointer stays good when
    // `transfers_` grows, since each Transfer has its own allocation.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    // (No "Expect: 100-continue": a small body goes at once.)
    t->headers = curl_slist_append(t->headers, "Expect:");
    // Read for each attempt, so a retried notification is signed with the secret in force at that
    // time.
    const std::string secret = options_.secret ? options_.secret() : std::string();
    if (!secret.empty()) {
        const std::string header = "X-Flvpack-Signature: sha256=" + HmacSha256Hex(secret, r->body);
        t->headers = curl_slist_append(t->headers, header.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_multi_add_handle(multi_, e);
    transfers_.push_back(std::move(t));
}

void HookClient::Failing(const std::string& url, const std::string& why) {
    // A URL seen for the first time starts as false, so its first failure is logged and repeats
    // are silent until Answering resets it.
    bool& said = failing_[url];
    if (said) return;
    said = true;
    LogLine("hook " + ShownHookUrl(url) + ": " + why +
            "; what it decides is refused until it answers");
}

void HookClient::Answering(const std::string& url) {
    auto it = failing_.find(url);
    if (it == failing_.end() || !it->second) return;
    it->second = false;
    LogLine("hook " + ShownHookUrl(url) + ": answering again");
}

// A transfer is over: a decision answered, a notification taken or put
// back for a later try.
void HookClient::Done(Transfer& t, bool ok, const std::string& why) {
    Request& r = *t.request;
    if (r.key.empty()) {
        r.answer(ok);
        return;
    }
    // Frees the stream for its next try; a failed notification stays at the front, so later ones
    // cannot overtake it.
    busy_[r.key] = false;
    auto& queue = streams_[r.key];
    if (ok) {
        // `r` outlives the pop, because the transfer still holds the request.
        queue.pop_front();
        --queued_;
    } else {
        const auto now = Clock::now();
        ++r.tries;
        // The age is looked at only when a try fails, and counts from the first try, not from
        // Tell: time queued behind others does not use it up.
        if (now - r.firstTry >= options_.retryFor) {
            queue.pop_front();
            --queued_;
            dropped_.fetch_add(1);
            LogLine("hook " + ShownHookUrl(r.url) + ": a notification dropped after " +
                    std::to_string(r.tries) + " tries (" + why + ")");
        } else {
            auto wait = options_.retryFirst;
            // With the defaults the waits are 1, 2, 4, 8 and 16 s; the sixth failure doubles to 32
            // and is cut to 30. Stopping at the maximum also keeps the doubling from overflowing.
            for (int i = 1; i < r.tries && wait < options_.retryMax; ++i) wait *= 2;
            r.nextTry = now + std::min(wait, options_.retryMax);
        }
    }
    // Idle streams leave both maps, which would otherwise grow with every key ever used.
    if (queue.empty()) {
        streams_.erase(r.key);
        busy_.erase(r.key);
    }
}

void HookClient::NextNotifications(Clock::time_point now) {
    for (auto& [key, queue] : streams_) {
        bool& busy = busy_[key];
        // A new request's `nextTry` is the clock's epoch, so it is due at once.
        if (busy || queue.empty() || queue.front()->nextTry > now) continue;
        busy = true;
        if (queue.front()->tries == 0) queue.front()->firstTry = now;
        Start(queue.front());
    }
}

void HookClient::Run() {
    for (;;) {
        std::vector<std::shared_ptr<Request>> incoming;
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            incoming.swap(incoming_);
            stopping = stop_;
        }
        if (stopping) break;
        const auto now = Clock::now();
        for (auto& r : incoming) {
            if (r->key.empty()) {
                Start(r);
                continue;
            }
            if (queued_ >= options_.maxQueued) {
                dropped_.fetch_add(1);
                if (!overflowing_) {
                    overflowing_ = true;
                    LogLine("hook " + ShownHookUrl(r->url) + ": " +
                            std::to_string(options_.maxQueued) +
                            " notifications wait already; dropping more until they go");
                }
                continue;
            }
            // The episode ends only when an arrival finds under half the limit queued: with 10000,
            // at 4999 or fewer. Hovering near the limit thus does not log again and again.
            if (queued_ < options_.maxQueued / 2) overflowing_ = false;
            ++queued_;
            streams_[r->key].push_back(std::move(r));
        }
        NextNotifications(now);

        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        // Transfers are only marked here and freed in the sweep below, as removing a handle
        // invalidates the message `m` points to.
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            long status = 0;
            curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            const CURLcode result = m->data.result;
            const bool ok = result == CURLE_OK && status >= 200 && status < 300;
            std::string why;
            if (result != CURLE_OK) {
                why = curl_easy_strerror(result);
                Failing(t->request->url, why);
            } else {
                why = "status " + std::to_string(status);
                // An answer, even a refusal, is the backend there; an
                // error of its own is not.
                if (status >= 500) {
                    Failing(t->request->url, "answers " + why);
                } else {
                    Answering(t->request->url);
                }
            }
            Done(*t, ok, why);
            t->request = nullptr;  // marks it finished
        }
        // Decisions past their deadline (one libcurl has not started yet,
        // behind the connection limit) are refused now.
        const auto after = Clock::now();
        for (auto& t : transfers_) {
            // Notifications are left to libcurl's own timeout, which ends in a retry.
            if (t->request && t->request->key.empty() && after >= t->deadline) {
                Failing(t->request->url,
                        "no answer within " + std::to_string(options_.timeout.count()) + " ms");
                Done(*t, false, "timeout");
                t->request = nullptr;
            }
        }
        transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                        [this](std::unique_ptr<Transfer>& t) {
                                            if (t->request) return false;
                                            // The handle leaves the multi before its cleanup, and
                                            // the header list goes last, since libcurl uses it
                                            // without copying. This also cuts off a decision
                                            // refused above while still in progress.
                                            curl_multi_remove_handle(multi_, t->easy);
                                            curl_easy_cleanup(t->easy);
                                            curl_slist_free_all(t->headers);
                                            return true;
                                        }),
                         transfers_.end());
        // Until something is due: a transfer's progress, a retry, a new
        // request (curl_multi_wakeup), at most 100 ms.
        curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    // Stopping: decisions in flight refused; notifications dropped.
    size_t left = 0;
    for (auto& t : transfers_) {
        // Notifications in flight are not counted here: they are still at the front of their
        // queues, which are added up below.
        if (t->request && t->request->key.empty()) t->request->answer(false);
        curl_multi_remove_handle(multi_, t->easy);
        curl_easy_cleanup(t->easy);
        curl_slist_free_all(t->headers);
    }
    transfers_.clear();
    std::vector<std::shared_ptr<Request>> incoming;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming.swap(incoming_);
    }
    for (auto& r : incoming) {
        if (r->key.empty()) {
            r->answer(false);
        } else {
            ++left;
        }
    }
    for (auto& [key, queue] : streams_) left += queue.size();
    if (left > 0) LogLine("hooks: " + std::to_string(left) + " notifications not delivered");
}

}  // namespace flvtool
