/*
 * Hands tags to a group of viewers on one Asio context. Post queues a tag under a mutex, and
 * Drain, run on that context, delivers the queue in order. The viewer list has no lock, so
 * whatever touches it must run there too. A timer has Sweep check the viewers every 250 ms until
 * none are left or the end is flagged.
 */
#include "serve/fanout.h"

#include "serve/viewer.h"

namespace flvtool {

void Fanout::Post(TagPtr tag) {
    if (members_.load() == 0) return;
    bool post;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        inbox_.push_back(std::move(tag));
        // Three tags queued before Drain runs cost one wakeup.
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
        // batch_ was cleared by the last Drain, so inbox_ becomes empty, and delivery needs no
        // lock.
        batch_.swap(inbox_);
        drainPosted_ = false;
    }
    // Backwards: a viewer that closes takes itself out.
    for (const TagPtr& tag : batch_) {
        if (tag->media()) liveMs_ = tag->flowMs;
        for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Deliver(tag);
    }
    for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Pump();
    batch_.clear();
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
        // The last viewer fills the gap; a backwards loop has already visited it: when 1 of 0 to 3
        // leaves, 3 moves to 1 and 0 is next.
        viewers_[i].swap(viewers_.back());
        viewers_.pop_back();
        Release();
        return;
    }
}

void Fanout::EndAll() {
    ended_ = true;
    timer_.cancel();
    for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Finish(true);
}

void Fanout::Sweep() {
    if (viewers_.empty() || ended_) {
        // Lets a later Add start the timer again.
        sweeping_ = false;
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = viewers_.size(); i-- > 0;) viewers_[i]->Check(now, liveMs_);
    timer_.expires_after(std::chrono::milliseconds(250));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec) {
            self->sweeping_ = false;
            return;
        }
        self->Sweep();
    });
}

}  // namespace flvtool
