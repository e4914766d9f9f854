// One live stream's HLS while anyone plays it: its segmenter fed from the
// stream's tags as a listener, from the stream's join point on (the cached
// GOP makes the first segment at once), and the requests that wait for a
// part that is not there yet.
//
// Threads. The tags come on the stream's writing thread (under the
// stream's lock, then this one's); requests read under this lock on their
// network threads. A waiting request costs no thread: its connection
// parks on its own network thread, and its wake-up is posted there once
// the next part is complete (or the stream has ended); it looks again
// and waits on, or answers.
#ifndef FLVPACK_TOOLS_SERVE_HLS_STREAM_H
#define FLVPACK_TOOLS_SERVE_HLS_STREAM_H

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serve/hls/hls_answer.h"
#include "serve/hls/hls_segmenter.h"
#include "serve/stream/live_stream.h"

namespace flvtool {

class HlsStream final : public TagListener {
public:
    HlsStream(std::shared_ptr<LiveStream> stream, HlsSettings settings, std::string session);
    ~HlsStream() override;
    HlsStream(const HlsStream&) = delete;
    HlsStream& operator=(const HlsStream&) = delete;

    // Listens from the stream's join point on; Stop, before it goes.
    void Start();
    void Stop();

    const std::string& session() const { return session_; }
    const std::shared_ptr<LiveStream>& stream() const { return stream_; }

    // What a request reads, under the lock; `seen` is then the number of
    // wake-ups so far (for Wait).
    template <typename F>
    auto With(F&& read, uint64_t* seen = nullptr) const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen != nullptr) *seen = wakes_;
        return read(segmenter_);
    }
    // The same, with the playlists made for the stream's version.
    template <typename F>
    auto WithRenders(F&& read, uint64_t* seen) {
        std::lock_guard<std::mutex> lock(mutex_);
        *seen = wakes_;
        return read(segmenter_, renders_);
    }
    // `wake` is posted to `executor` once, when the next part is complete
    // or the stream has ended, or at once if one has been since `seen`
    // (what the request read is out of date). False (nothing posted) when
    // as many requests wait already as are allowed.
    bool Wait(const asio::any_io_executor& executor, uint64_t seen, std::function<void()> wake);

    // A request for it came (the milliseconds of a steady clock), and how
    // long ago the latest did.
    void Touch(int64_t nowMs) { lastRequestMs_.store(nowMs, std::memory_order_relaxed); }
    // A request from `address`, for /streams and /metrics; the players
    // seen in the last three target durations, and the requests so far.
    void Seen(const std::string& address, int64_t nowMs);
    void Requested() { requests_.fetch_add(1, std::memory_order_relaxed); }
    void Count(uint64_t& viewers, uint64_t& requests, int64_t nowMs) const;
    // A playlist gzipped, once for all the players that ask for the same
    // (by its ETag, which names its version); empty when zlib fails.
    std::shared_ptr<const std::string> Gzipped(const std::string& etag, const std::string& text);
    int64_t idleMs(int64_t nowMs) const {
        return nowMs - lastRequestMs_.load(std::memory_order_relaxed);
    }

    void Offer(const TagPtr& tag) override;
    void StreamEnded() override;
    void SourceRestarted() override;

private:
    void TakeLocked(const TagPtr& tag);
    void WakeLocked();

    const std::shared_ptr<LiveStream> stream_;
    const std::string session_;
    std::atomic<int64_t> lastRequestMs_{0};
    std::atomic<uint64_t> requests_{0};
    bool listening_ = false;

    std::mutex gzipMutex_;  // a leaf: the latest playlists gzipped, by ETag
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> gzipped_;
    size_t gzipNext_ = 0;

    mutable std::mutex seenMutex_;                   // a leaf: what follows
    std::unordered_map<std::string, int64_t> seen_;  // address, its latest request
    int64_t pruned_ = 0;

    mutable std::mutex mutex_;  // what follows
    HlsSegmenter segmenter_;
    bool primed_ = false;  // the join point is in
    bool saidAudioLeftOut_ = false;
    std::vector<TagPtr> early_;  // tags offered before it was
    std::vector<std::pair<asio::any_io_executor, std::function<void()>>> waiting_;
    uint64_t wakes_ = 0;
    HlsRenderCache renders_;
};

}  // namespace flvtool

#endif
