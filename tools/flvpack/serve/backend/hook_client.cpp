/*
 * Queues POSTs for one hook thread and turns each outcome into an answer, a retry or a drop. Ask
 * and Tell append to incoming_ under mutex_ and wake the thread; the queues, transfers and log
 * state belong to that thread and need no lock. Each pass of Run sorts what came in, starts what
 * has a slot, lets curl work, settles finished transfers through TakeFinished and Done, refuses
 * overdue decisions and frees what is finished. Stop makes Run leave its loop for Drop, and multi_
 * is cleaned up only after that.
 */
#include "serve/backend/hook_client.h"

#include <curl/curl.h>

#include <algorithm>

#include "serve/base/hmac.h"
#include "serve/base/log.h"

namespace flvtool {

// A decision, or a notification as it comes in (then handed to the queue).
struct HookClient::Request {
    std::string url, body;
    Answer answer;                               // a decision's
    std::shared_ptr<Notification> notification;  // or this
    std::chrono::steady_clock::time_point deadline{};
};

// One POST in flight. Exactly one of the two pointers is set while it runs; both null means
// finished, and Run then frees it. curl holds its address (CURLOPT_PRIVATE), so it lives behind a
// unique_ptr and does not move when transfers_ grows.
struct HookClient::Transfer {
    std::shared_ptr<Request> request;            // a decision's
    std::shared_ptr<Notification> notification;  // or a notification's
    const std::string& url() const { return request ? request->url : notification->url; }
    bool live() const { return request || notification; }
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
};

namespace {

using Clock = std::chrono::steady_clock;

// Answers are judged by status alone, so the body is thrown away. Returning less than size * count
// would make curl fail the transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::string ShownHookUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    const size_t query = rest.find_first_of("?#");
    if (query != std::string::npos) rest.resize(query);
    const size_t slash = rest.find('/');
    const size_t at = rest.rfind('@', slash);
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return Shown((scheme == std::string::npos ? "" : url.substr(0, scheme + 3)) + rest, 96);
}

HookClient::HookClient(Options options)
    : options_(std::move(options)),
      notifications_(NotificationQueue::Limits{options_.maxQueued, options_.maxPerStreamKind,
                                               options_.notificationsPerUrl}) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // The bounds per URL are serve's own (a request waits in serve, not in
    // libcurl, where one URL's backlog would hold another's); this one
    // only backs them up.
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 512L);
    // Started last, in the body: thread_ is declared before the mutex and queues that Run uses,
    // and by now they are all constructed, and multi_ is set.
    thread_ = std::thread([this] { Run(); });
}

HookClient::~HookClient() {
    // Stop joins the thread first, so that no handle is in use when multi_ goes.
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
    // r is still set only if the client has stopped. The refusal then runs on the caller's thread,
    // after mutex_ is released, so that the callback may call Ask or Tell without a deadlock.
    if (r) {
        r->answer(false);
        return;
    }
    // This is the multi call that curl allows from another thread. A wakeup sent while the hook
    // thread is not polling makes its next poll return at once, so it is not lost.
    curl_multi_wakeup(multi_);
}

void HookClient::Tell(const std::string& url, const std::string& key, const std::string& kind,
                      std::string body) {
    auto r = std::make_shared<Request>();
    r->notification = std::make_shared<Notification>();
    r->notification->url = url;
    r->notification->key = key;
    r->notification->kind = kind;
    r->notification->body = std::move(body);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nobody waits for a notification's outcome, so after Stop there is no one to answer.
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
    // Joined without mutex_, which Run needs to see stop_. An answer callback on the hook thread
    // must not call Stop, as a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
}

void HookClient::Start(std::unique_ptr<Transfer> t) {
    const std::string& body = t->request ? t->request->body : t->notification->body;
    t->easy = curl_easy_init();
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url().c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl keeps this pointer and does not copy the body; the request or notification held by the
    // transfer must stay until the POST is over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // A decision has what is left of its timeout (it may have waited for
    // a slot); a notification the whole of it, each try.
    auto timeout = options_.timeout;
    if (t->request) {
        // At least 1 ms, because curl reads 0 as no timeout at all. With a timeout of 3000 ms, a
        // decision that waited 2500 ms for its slot has 500 ms left.
        timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               t->request->deadline - Clock::now()));
    }
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps curl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: its 3xx is outside 2xx and so counts as a refusal.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "flvpack-serve");
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    // (No "Expect: 100-continue": a small body goes at once.)
    t->headers = curl_slist_append(t->headers, "Expect:");
    const std::string secret = options_.secret ? options_.secret() : std::string();
    if (!secret.empty()) {
        const std::string header = "X-Flvpack-Signature: sha256=" + HmacSha256Hex(secret, body);
        t->headers = curl_slist_append(t->headers, header.c_str());
    }
    // curl does not copy the list, so it stays in the transfer until Free.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    // Nothing is sent yet; the next curl_multi_perform in Run begins the transfer.
    curl_multi_add_handle(multi_, e);
    transfers_.push_back(std::move(t));
}

void HookClient::Failing(const std::string& url, const std::string& why, bool decides) {
    // One flag per URL, shared by decisions and notifications: the first failure is logged, later
    // ones are silent until Answering clears it.
    bool& said = failing_[url];
    if (said) return;
    said = true;
    LogLine("hook " + ShownHookUrl(url) + ": " + why +
            (decides ? "; what it decides is refused until it answers"
                     : "; its notifications wait and are tried again"));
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
    if (t.request) {
        // The slot goes back before the callback runs. A count of zero is erased, so asking_ holds
        // only URLs with decisions in flight.
        const auto slot = asking_.find(t.request->url);
        if (slot != asking_.end() && --slot->second == 0) asking_.erase(slot);
        t.request->answer(ok);
        return;
    }
    Notification& n = *t.notification;
    if (ok) {
        notifications_.Taken(n.key);
    } else {
        const auto now = Clock::now();
        ++n.tries;
        // A notification given up on is also reported as Taken, so that it no longer holds back
        // the ones behind it in its stream. The transfer still owns n, so n.tries can be logged
        // afterwards.
        if (now - n.firstTry >= options_.retryFor) {
            notifications_.Taken(n.key);
            dropped_.fetch_add(1);
            LogLine("hook " + ShownHookUrl(n.url) + ": a notification dropped after " +
                    std::to_string(n.tries) + " tries (" + why + ")");
        } else {
            auto wait = options_.retryFirst;
            // With a first wait of 1 s and a maximum of 30 s, tries 1 to 6 wait 1, 2, 4, 8, 16 and
            // 30 s (32, cut to the maximum). The loop stops once the maximum is reached, so many
            // tries cannot overflow the wait.
            for (int i = 1; i < n.tries && wait < options_.retryMax; ++i) wait *= 2;
            notifications_.Retry(n.key, now + std::min(wait, options_.retryMax));
        }
    }
    // The message is allowed again only below half the bound (under 500 of 1000), not just below
    // it; a queue hovering at its limit would otherwise log again and again.
    if (notifications_.waiting(n.key, n.kind) < options_.maxPerStreamKind / 2) {
        fullStreams_.erase(n.key + " " + n.kind);
    }
    if (notifications_.size() < options_.maxQueued / 2) overflowing_ = false;
}

// A notification into the queue; what it drops is counted, and said once
// while its bound stays reached.
void HookClient::Take(std::shared_ptr<Notification> n) {
    const NotificationQueue::Dropped dropped = notifications_.Push(std::move(n));
    if (!dropped) return;
    dropped_.fetch_add(1);
    const Notification& d = *dropped.notification;
    // `full` tells which bound was reached: "stream" for one stream and kind, remembered per pair
    // in fullStreams_, otherwise the total, remembered in overflowing_.
    if (std::string(dropped.full) == "stream") {
        if (!fullStreams_.insert(d.key + " " + d.kind).second) return;
        LogLine("hook " + ShownHookUrl(d.url) + ": " + std::to_string(options_.maxPerStreamKind) +
                " " + d.kind + " notifications of " + Shown(d.key, 48) +
                " wait already; the oldest are dropped until they go");
    } else if (!overflowing_) {
        overflowing_ = true;
        LogLine("hooks: " + std::to_string(options_.maxQueued) +
                " notifications wait already; dropping the oldest stops of the busiest streams"
                " (then new ones) until they go");
    }
}

// Decisions that wait for a slot of their URL start as slots free.
void HookClient::StartDecisions() {
    for (auto it = waitingDecisions_.begin(); it != waitingDecisions_.end();) {
        // This may create the entry, which is why a zero is erased below. The reference stays good
        // through Start, which does not touch asking_. With 64 slots free and 70 waiting, 64 start
        // and 6 stay queued.
        size_t& flying = asking_[it->first];
        while (!it->second.empty() && flying < options_.decisionsPerUrl) {
            auto t = std::make_unique<Transfer>();
            t->request = std::move(it->second.front());
            it->second.pop_front();
            ++flying;
            Start(std::move(t));
        }
        if (flying == 0) asking_.erase(it->first);
        it = it->second.empty() ? waitingDecisions_.erase(it) : std::next(it);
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
            if (r->notification) {
                Take(std::move(r->notification));
            } else {
                // The timeout runs from here, so time spent waiting for a slot counts against it.
                r->deadline = now + options_.timeout;
                waitingDecisions_[r->url].push_back(std::move(r));
            }
        }
        StartDecisions();
        for (auto& n : notifications_.Due(now)) {
            auto t = std::make_unique<Transfer>();
            t->notification = std::move(n);
            Start(std::move(t));
        }
        int running = 0;
        curl_multi_perform(multi_, &running);
        TakeFinished();
        RefuseOverdue();
        // Freed only now, after TakeFinished has read all its messages: removing a handle from
        // multi_ invalidates the message curl returned for it.
        transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                        [this](std::unique_ptr<Transfer>& t) {
                                            if (t->live()) return false;
                                            Free(*t);
                                            return true;
                                        }),
                         transfers_.end());
        // Until something is due: a transfer's progress, a retry, a new
        // request (curl_multi_wakeup), at most kHookPoll.
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(deadlines::kHookPoll.count()),
                        nullptr);
    }
    Drop();
}

// The handle leaves multi_ before it is cleaned up, and the header list goes last because the
// handle points to it.
void HookClient::Free(Transfer& t) {
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headers);
}

// The transfers curl has finished: answered, or failed.
void HookClient::TakeFinished() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        const CURLcode result = m->data.result;
        // A 403 refuses a decision but shows that the backend is there; a 503 refuses it and marks
        // the URL as failing. For a notification either one means another try.
        const bool ok = result == CURLE_OK && status >= 200 && status < 300;
        std::string why;
        if (result != CURLE_OK) {
            why = curl_easy_strerror(result);
            Failing(t->url(), why, t->request != nullptr);
        } else {
            why = "status " + std::to_string(status);
            // An answer, even a refusal, is the backend there; an error of
            // its own is not.
            if (status >= 500) {
                Failing(t->url(), "answers " + why, t->request != nullptr);
            } else {
                Answering(t->url());
            }
        }
        // Done comes before the resets, as it still reads the request or notification they let go.
        Done(*t, ok, why);
        t->request = nullptr;  // marks it finished
        t->notification = nullptr;
    }
}

// Decisions past their deadline while they wait for a slot of their URL
// (its earlier ones hang) are refused now; their URL is the one that does
// not answer.
void HookClient::RefuseOverdue() {
    const auto now = Clock::now();
    for (auto it = waitingDecisions_.begin(); it != waitingDecisions_.end();) {
        auto& queue = it->second;
        // Looking at the front is enough: each queue is in order of arrival and the timeout is the
        // same for all, so deadlines never decrease. These decisions took no slot, so asking_
        // stays as it is; those in flight end by curl's own timeout.
        while (!queue.empty() && now >= queue.front()->deadline) {
            Failing(it->first,
                    "no answer within " + std::to_string(options_.timeout.count()) + " ms", true);
            queue.front()->answer(false);
            queue.pop_front();
        }
        it = queue.empty() ? waitingDecisions_.erase(it) : std::next(it);
    }
}

// Stopping: decisions in flight or waiting refused; notifications dropped,
// their count said.
void HookClient::Drop() {
    size_t left = notifications_.size();
    // Runs on the hook thread after the loop, so transfers_ needs no lock. Run has already erased
    // the finished ones, so each transfer here still has its handle to free.
    for (auto& t : transfers_) {
        if (t->request) t->request->answer(false);
        Free(*t);
    }
    transfers_.clear();
    for (auto& [url, queue] : waitingDecisions_) {
        for (auto& r : queue) r->answer(false);
    }
    waitingDecisions_.clear();
    std::vector<std::shared_ptr<Request>> incoming;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming.swap(incoming_);
    }
    for (auto& r : incoming) {
        if (r->notification) {
            ++left;
        } else {
            r->answer(false);
        }
    }
    if (left > 0) LogLine("hooks: " + std::to_string(left) + " notifications not delivered");
}

}  // namespace flvtool
