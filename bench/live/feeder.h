// Plays the source into a server at its own pace, as an encoder would:
// each tag leaves when its time comes. Over TCP as an FLV byte stream (for
// a server that reads FLV from a socket), published over RTMP, or as
// MPEG-TS over SRT. Records
// when each video frame's last byte was handed to the socket, for the
// viewers' delay.
#ifndef FLVPACK_BENCH_LIVE_FEEDER_H
#define FLVPACK_BENCH_LIVE_FEEDER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "flv_source.h"

namespace livebench {

int64_t NowNs();  // CLOCK_MONOTONIC

class Feeder {
public:
    // `to`: tcp://HOST:PORT, rtmp://HOST:PORT/APP/NAME or
    // srt://HOST:PORT?streamid=ID.
    Feeder(const FlvSource& source, std::string to) : source_(source), to_(std::move(to)) {
        sent_ = std::make_unique<std::atomic<int64_t>[]>(source.frameTag.size());
        for (size_t i = 0; i < source.frameTag.size(); ++i) sent_[i] = 0;
    }
    ~Feeder() { Stop(); }
    void Start();
    void Stop();

    // When frame i left (0 before it did).
    int64_t SentNs(int i) const {
        return sent_[static_cast<size_t>(i)].load(std::memory_order_acquire);
    }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    uint64_t tags() const { return tags_.load(std::memory_order_relaxed); }
    bool failed() const { return failed_.load(); }
    bool finished() const { return finished_.load(); }
    const std::string& error() const { return error_; }

private:
    void Run();
    bool RunTcp();
    bool RunRtmp();
    bool RunSrt();
    // Waits until the tag's time; false when stopped.
    bool WaitFor(const SourceTag& t, int64_t start);
    void Sent(const SourceTag& t);

    const FlvSource& source_;
    const std::string to_;
    std::unique_ptr<std::atomic<int64_t>[]> sent_;
    std::atomic<uint64_t> bytes_{0}, tags_{0};
    std::atomic<bool> stop_{false}, failed_{false}, finished_{false};
    std::string error_;
    std::thread thread_;
};

}  // namespace livebench

#endif
