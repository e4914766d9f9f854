// The reads of one network thread's publishers under a write budget
// (--latency), made together at a tick rather than as each packet comes.
//
// An encoder sends each frame as it is made: a packet every few
// milliseconds per stream. Read as they come, fifty publishers on a thread
// wake it thousands of times a second, and going to sleep and waking again
// cost it more than the reads. Viewers under a budget get their tags in
// batches anyway, so a publisher's packets may wait in the kernel a little
// (Tick: an eighth of the budget, at most 25 ms) and be read together with
// those of every other publisher of the thread, in one wake-up. The
// viewers' batches are cut that much earlier, so that a tag's delay stays
// near the budget.
//
// The ticks fall on a grid of the steady clock, as the viewers' checks do
// (deadlines::AlignedExpiry): the timers of a thread come due together.
#ifndef FLVPACK_TOOLS_SERVE_READ_PACER_H
#define FLVPACK_TOOLS_SERVE_READ_PACER_H

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "serve/base/deadlines.h"

namespace flvtool {

class ReadPacer {
public:
    // Below this budget the publishers are read as their packets come.
    static constexpr uint32_t kMinBudgetMs = 20;
    static constexpr uint32_t kMaxTickMs = 25;
    // The tick for a budget; 0: none.
    static constexpr uint32_t TickMs(uint32_t latencyMs) {
        return latencyMs < kMinBudgetMs     ? 0
               : latencyMs / 8 > kMaxTickMs ? kMaxTickMs
                                            : latencyMs / 8;
    }

    ReadPacer(asio::io_context& context, uint32_t tickMs) : timer_(context), tick_(tickMs) {}

    uint32_t tickMs() const { return static_cast<uint32_t>(tick_.count()); }
    // On the thread: `resume` runs at the next tick.
    void Park(std::function<void()> resume) {
        parked_.push_back(std::move(resume));
        if (armed_) return;
        armed_ = true;
        timer_.expires_at(deadlines::AlignedExpiry(tick_));
        timer_.async_wait([this](const asio::error_code& error) {
            armed_ = false;
            if (error) return;
            running_.swap(parked_);
            for (auto& parked : running_) parked();
            running_.clear();
        });
    }

private:
    asio::steady_timer timer_;
    const std::chrono::milliseconds tick_;
    bool armed_ = false;
    std::vector<std::function<void()>> parked_, running_;
};

}  // namespace flvtool

#endif
