// How long a publisher waits for its refusal after a wrong stream key,
// by address: nothing the first time (a typo), then twice as long for each
// further failure within a minute, up to 8 s. A key guessed one attempt
// after another from one address costs its guesser seconds per guess;
// an address that stops failing for a minute is forgotten. The table holds
// a bounded number of addresses (the one failed longest ago goes first).
// A pure rule: the caller gives the time, and keeps it under its own lock.
#ifndef FLVPACK_TOOLS_SERVE_KEY_FAILURES_H
#define FLVPACK_TOOLS_SERVE_KEY_FAILURES_H

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace flvtool {

class KeyFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstDelay{500};
    static constexpr std::chrono::milliseconds kMaxDelay{8000};
    static constexpr std::chrono::seconds kMemory{60};

    explicit KeyFailures(size_t maxAddresses = 4096) : maxAddresses_(maxAddresses) {}
    // One more wrong key from `address` at `now`: the delay before its
    // refusal is sent.
    std::chrono::milliseconds Failed(const std::string& address, Clock::time_point now);
    // How long `address` is still to wait at `now` after its last failure
    // (the control API answers such an address at once, 429, instead of
    // holding its connection): 0 when it may try.
    std::chrono::milliseconds Waiting(const std::string& address, Clock::time_point now) const;
    // A right key: the address starts again from nothing.
    void Succeeded(const std::string& address) { failures_.erase(address); }
    size_t size() const { return failures_.size(); }

private:
    struct Entry {
        unsigned count = 0;
        Clock::time_point last, until;
    };
    const size_t maxAddresses_;
    std::map<std::string, Entry> failures_;
};

}  // namespace flvtool

#endif
