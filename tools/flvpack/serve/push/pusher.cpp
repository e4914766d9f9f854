/*
 * Forwards a live stream's tags to an RTMP server from a thread of its own. Offer queues tags on
 * the caller's thread; Run connects, with growing waits after failures, and Session takes tags
 * from the queue and sends them. mutex_ guards the queue and the flags that both sides use, and
 * wake_ announces changes to them; network calls are made without the lock, so a slow server does
 * not block Offer. Stop only asks the thread to finish, and Join waits for it.
 */
#include "serve/push/pusher.h"

#include <cstdio>
#include <memory>

#include "rtmp/rtmp_publisher.h"
#include "rtmp/rtmp_sink.h"
#include "serve/base/log.h"

namespace flvtool {

Pusher::Pusher(std::shared_ptr<LiveStream> stream, RtmpTarget target, const ViewerLimits& limits)
    : stream_(std::move(stream)), target_(std::move(target)), queue_(limits) {}

// The stream was given a bare `this`, so it is taken back before the members go. thread_, declared
// last, is destroyed first, while the queue and mutex its body uses still exist.
Pusher::~Pusher() {
    Stop();
    stream_->Unlisten(this);
}

void Pusher::Log(const std::string& what) const {
    LogLine(stream_->name() + ": push to " + target_.shown + ": " + what);
}

void Pusher::Start() {
    const JoinPoint at = stream_->Listen(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The cached GOP covers the stream up to at.seq, so Offer turns away tags up to that
        // number: with 40 here, 40 is skipped and 41 queued.
        skipSeq_ = at.seq;
        hasVideo_ = at.hasVideo;
        haveHeader_ = at.header != nullptr;
        for (const TagPtr& t : at.gop) queue_.push_back(t);
        // With video but no cached GOP there is no key frame to start from, and a decoder can do
        // nothing with the frames before one.
        waitKey_ = hasVideo_ && at.gop.empty();
        ended_ = at.ended;
    }
    thread_.Start([this] { Run(); });
}

void Pusher::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so that a thread between testing its condition and going to sleep
        // cannot miss the wake-up.
        stop_ = true;
    }
    wake_.notify_all();
}

bool Pusher::Join(std::chrono::milliseconds timeout) { return thread_.Join(timeout); }

void Pusher::Offer(const TagPtr& tag) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tag->kind == LiveTag::Kind::Header) {
            // The source has connected: the push can begin, with the header
            // as it is then (CurrentHeader); the header is not queued.
            BoundedQueue::HeaderTaken(*tag, hasVideo_, waitKey_);
            // A later header needs no wake-up: each new connection asks for CurrentHeader itself.
            if (haveHeader_) return;
            haveHeader_ = true;
        } else if (tag->seq <= skipSeq_) {
            return;
        } else {
            Queue(tag);
        }
    }
    wake_.notify_one();
}

// Under mutex_. Bounded as a viewer's queue is: over it, everything but
// sequence headers goes, and the push goes on at the next key frame.
void Pusher::Queue(const TagPtr& tag) {
    dropped_ += queue_.TakeLive(tag, hasVideo_, liveMs_, waitKey_);
}

void Pusher::StreamEnded() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // What is queued is still sent: Run and Session treat the end as reached only when the
        // queue is empty too.
        ended_ = true;
    }
    wake_.notify_all();
}

// False when Stop cut the wait short. StreamEnded also wakes it, but the predicate looks at stop_
// alone, so the wait goes on.
bool Pusher::Sleep(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                           [this] { return stop_; });
}

// Makes the first tag's time zero: 5000 and 5040 become 0 and 40. The shift is kept across
// connections, so times go on after a reconnect. Unsigned subtraction also survives the 32-bit
// wrap: with a shift of 4294967290, a time of 4 gives 10.
uint32_t Pusher::Shifted(uint32_t ms) {
    if (!haveShift_) {
        shift_ = ms;
        haveShift_ = true;
    }
    return ms - shift_;
}

void Pusher::Run() {
    Backoff backoff(kPublisherBackoff);
    bool first = true;
    for (;;) {
        // Until the source has given its header.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || (ended_ && queue_.empty()) || haveHeader_; });
            if (stop_ || (ended_ && queue_.empty())) break;
        }
        RtmpPublisher publisher(target_);
        std::string error;
        if (publisher.Open(error) != RtmpPublisher::Result::Ok) {
            char wait[32];
            const double seconds = backoff.Next();
            std::snprintf(wait, sizeof wait, "%.1f", seconds);
            Log(error + "; trying again in " + wait + " s");
            if (!Sleep(seconds)) break;
            continue;
        }
        Log(first ? "publishing" : "publishing again");
        backoff.Reset();
        const bool again = Session(publisher, first);
        first = false;
        if (!again) {
            publisher.Close();
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stop_) Log("the stream ended; done");
            break;
        }
    }
}

bool Pusher::Session(RtmpPublisher& publisher, bool first) {
    std::string error;
    if (!first) {
        // Back after a loss: from the next key frame, after the header.
        std::lock_guard<std::mutex> lock(mutex_);
        // What queued up during the outage is stale. Without video, waitKey_ stays false and the
        // next audio tag will do.
        queue_.DropMedia();
        waitKey_ = hasVideo_;
    }
    // Run comes here only once haveHeader_ is set; the pointer is used unchecked. The header
    // carries lastSent_, so that times do not step back.
    const TagPtr header = stream_->CurrentHeader();
    if (!SendStreamHeader(publisher, header->bytes.data(), header->bytes.size(), lastSent_,
                          error)) {
        Log(error + "; reconnecting");
        return true;
    }
    for (;;) {
        TagPtr tag;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || ended_ || !queue_.empty(); });
            if (stop_) return false;
            if (queue_.empty()) return false;  // ended
            // Taken out under the lock, sent after it is released. A tag whose sending fails is
            // not queued again.
            tag = queue_.pop_front();
        }
        const uint32_t time = Shifted(tag->ms);
        if (!SendTag(publisher, tag->bytes.data(), tag->bytes.size(), time, error)) {
            Log(error + "; reconnecting");
            return true;
        }
        lastSent_ = time;
    }
}

}  // namespace flvtool
