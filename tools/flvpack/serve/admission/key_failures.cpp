/*
 * Counts wrong keys by address and turns the count into a wait: Failed records a failure and sets
 * the time the address must wait until, and Waiting reads that time back without changing the
 * table.
 */
#include "serve/admission/key_failures.h"

#include <algorithm>

namespace flvtool {

std::chrono::milliseconds KeyFailures::Failed(const std::string& address, Clock::time_point now) {
    auto it = failures_.find(address);
    if (it != failures_.end() && now - it->second.last >= kMemory) {
        failures_.erase(it);
        it = failures_.end();
    }
    if (it == failures_.end()) {
        if (failures_.size() >= maxAddresses_) {
            const auto oldest = std::min_element(
                failures_.begin(), failures_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            failures_.erase(oldest);
        }
        it = failures_.emplace(address, Entry{}).first;
    }
    Entry& entry = it->second;
    entry.last = now;
    ++entry.count;
    entry.until = now;
    // Returning here also keeps `count - 2` below from wrapping round, as it is unsigned.
    if (entry.count == 1) return std::chrono::milliseconds(0);
    // 500 ms, 1 s, 2 s, 4 s, then 8 s for every further one.
    const unsigned doublings = std::min(entry.count - 2, 4u);
    const auto delay = std::min(kMaxDelay, kFirstDelay * (1u << doublings));
    entry.until = now + delay;
    return delay;
}

std::chrono::milliseconds KeyFailures::Waiting(const std::string& address,
                                               Clock::time_point now) const {
    const auto it = failures_.find(address);
    if (it == failures_.end() || it->second.until <= now) return std::chrono::milliseconds(0);
    // Rounded up, so that 0.2 ms left gives 1 ms and not 0, which would mean the address may try.
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.until - now);
}

}  // namespace flvtool
