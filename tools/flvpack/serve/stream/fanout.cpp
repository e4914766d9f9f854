#include "serve/stream/fanout.h"

#include "serve/base/deadlines.h"
#include "serve/stream/viewer.h"

namespace flvtool {

void Fanout::Post(TagPtr tag) {
    if (members_.load() == 0) return;
    bool post;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inbox_.push_back(std::move(tag));
        post = !drainPosted_;
        drainPosted_ = true;
    }
    if (post) asio::post(context_, [self = shared_from_this()] { self->Drain(); });
}

void Fanout::PostEnd() {
    asio::post(context_, [self = shared_from_this()] {
        self->ended_ = true;
        // Backwards: a viewer that closes at once takes itself out.
        for (size_t i = self->viewers_.size(); i-- > 0;) self->viewers_[i]->Finish(false);
    });
}

void Fanout::Drain() {
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        batch_.swap(inbox_);
        drainPosted_ = false;
    }
    // Backwards: a viewer that closes takes itself out.
    for (const TagPtr& tag : batch_) {
        if (tag->media()) liveMs_ = tag->flowMs;
        for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Deliver(tag);
    }
    if (limits_.latencyMs == 0) {
        PumpAll();
    } else {
        Hold(batch_);
    }
    batch_.clear();
}

void Fanout::PumpAll() {
    held_ = false;
    heldBytes_ = 0;
    for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Pump();
}

// The batch waits with what was held before it until the tags held span
// the budget of the stream's time or kMaxHeldBytes; the timer writes them
// when the budget has passed in real time without that (a source that
// pauses, a stream of rare tags). Viewers that are behind write on their
// own as their sockets drain, and a joiner's GOP goes out at its join.
void Fanout::Hold(const std::vector<TagPtr>& batch) {
    for (const TagPtr& tag : batch) {
        if (!held_) {
            held_ = true;
            heldFromMs_ = tag->flowMs;
            flush_.expires_after(std::chrono::milliseconds(limits_.latencyMs));
            flush_.async_wait([self = shared_from_this()](const asio::error_code& error) {
                if (!error && self->held_) self->PumpAll();
            });
        }
        heldBytes_ += tag->bytes.size();
    }
    if (!held_) return;
    const uint32_t budget = limits_.latencyMs - std::min(limits_.latencyMs, ingestWaitMs_.load());
    if (MsBetween(liveMs_, heldFromMs_) >= static_cast<int64_t>(budget) ||
        heldBytes_ >= kMaxHeldBytes || ended_) {
        flush_.cancel();
        PumpAll();
    }
}

void Fanout::Add(std::shared_ptr<Viewer> viewer) {
    viewers_.push_back(std::move(viewer));
    if (!sweeping_) {
        sweeping_ = true;
        Sweep();
    }
}

void Fanout::Remove(Viewer* viewer) {
    for (size_t i = 0; i < viewers_.size(); ++i) {
        if (viewers_[i].get() != viewer) continue;
        viewers_[i].swap(viewers_.back());
        viewers_.pop_back();
        Release();
        return;
    }
}

void Fanout::EndAll() {
    ended_ = true;
    timer_.cancel();
    flush_.cancel();
    for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Finish(true);
}

void Fanout::Sweep() {
    if (viewers_.empty() || ended_) {
        sweeping_ = false;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Check(now, liveMs_);
    // On a grid: the checks of all the thread's fan-outs in one wake-up.
    timer_.expires_at(deadlines::AlignedExpiry(deadlines::kViewerCheck));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec) {
            self->sweeping_ = false;
            return;
        }
        self->Sweep();
    });
}

}  // namespace flvtool
