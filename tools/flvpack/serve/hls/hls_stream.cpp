/*
 * Feeds a live stream's tags into a segmenter and wakes parked requests when it has something new.
 * Start takes the cached join point, then tags that arrived meanwhile; from there Offer passes
 * each tag to TakeLocked. A request reads through With, keeps the wake count it saw, and hands it
 * to Wait if it must look again. The lock order is the stream's lock, then mutex_, so nothing here
 * calls into the stream's listener list with mutex_ held.
 */
#include "serve/hls/hls_stream.h"

#include <chrono>

#include "serve/base/gzip.h"
#include "serve/base/log.h"

namespace flvtool {
namespace {

// Requests parked for a part, per stream: each is a connection, already
// bounded by the connection limit; this keeps one stream from taking the
// wake-ups of all.
constexpr size_t kMaxWaiting = 50000;
// Addresses remembered for the count of players: beyond, the oldest go
// at the next prune.
constexpr size_t kMaxSeen = 100000;
// Gzipped playlists kept: the latest few versions (blocking, delta, bare,
// multivariant) that players ask for at once.
constexpr size_t kGzipped = 8;

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

HlsStream::HlsStream(std::shared_ptr<LiveStream> stream, HlsSettings settings, std::string session)
    : stream_(std::move(stream)), session_(std::move(session)), segmenter_(settings) {}

HlsStream::~HlsStream() { Stop(); }

// Listen comes before mutex_ is taken, since the writing thread locks in the order stream, then
// this. A tag offered in between finds primed_ false and lands in early_.
void HlsStream::Start() {
    const JoinPoint at = stream_->Listen(this);
    listening_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (at.header) TakeLocked(at.header);
    for (const TagPtr& tag : at.gop) TakeLocked(tag);
    for (const TagPtr& tag : early_) {
        // Numbers at or below at.seq are already in the join point: with at.seq 120, tag 120 is
        // dropped and 121 taken.
        if (tag->seq > at.seq) TakeLocked(tag);
    }
    early_.clear();
    primed_ = true;
    if (at.ended) segmenter_.End();
    WakeLocked();
}

void HlsStream::Stop() {
    // Unlisten before locking, for the same lock order. The flag makes a second Stop, as from the
    // destructor, skip it.
    if (listening_) stream_->Unlisten(this);
    listening_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    segmenter_.End();
    WakeLocked();
}

void HlsStream::TakeLocked(const TagPtr& tag) {
    switch (tag->kind) {
        case LiveTag::Kind::Header:
            segmenter_.Header(tag->bytes.data(), tag->bytes.size());
            if (segmenter_.tracks().audioLeftOut && !saidAudioLeftOut_) {
                saidAudioLeftOut_ = true;
                LogLine(stream_->name() +
                        ": HLS carries the video alone: MP3 audio plays over HTTP-FLV and RTMP, "
                        "not in fMP4");
            }
            return;
        case LiveTag::Kind::SequenceHeader:
            segmenter_.SequenceHeader(tag->bytes.data(), tag->bytes.size());
            return;
        case LiveTag::Kind::Video:
        case LiveTag::Kind::Audio:
            // The time is that of taking the tag, so a cached GOP's tags get about the same one,
            // whatever their own times.
            if (segmenter_.Media(tag, WallMs())) WakeLocked();
            return;
    }
}

void HlsStream::Offer(const TagPtr& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!primed_) {
        early_.push_back(tag);
        return;
    }
    TakeLocked(tag);
}

void HlsStream::StreamEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    segmenter_.End();
    WakeLocked();
}

void HlsStream::SourceRestarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (segmenter_.Flush()) WakeLocked();
}

bool HlsStream::Wait(const asio::any_io_executor& executor, uint64_t seen,
                     std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closes the gap between reading and waiting: if a request read at count 5 and a part made it
    // 6, parking now would miss that wake-up.
    if (segmenter_.ended() || seen != wakes_) {
        asio::post(executor, std::move(wake));
        return true;
    }
    if (waiting_.size() >= kMaxWaiting) return false;
    waiting_.emplace_back(executor, std::move(wake));
    return true;
}

void HlsStream::WakeLocked() {
    ++wakes_;
    // Posted, not called: a wake-up that reads again through With would lock mutex_ a second time
    // on this thread.
    for (auto& w : waiting_) asio::post(w.first, std::move(w.second));
    waiting_.clear();
}

void HlsStream::Seen(const std::string& address, int64_t nowMs) {
    // Worked out before seenMutex_ is taken, because With locks mutex_ and the two are not to
    // nest. A target of 2 s gives 6000 ms.
    const int64_t windowMs =
        With([](const HlsSegmenter& s) { return int64_t{3} * s.targetDurationS() * 1000; });
    std::lock_guard<std::mutex> lock(seenMutex_);
    seen_[address] = nowMs;
    // Once a window, or when too many: those not seen within it go.
    if (nowMs - pruned_ >= windowMs || seen_.size() > kMaxSeen) {
        pruned_ = nowMs;
        int64_t cut = nowMs - windowMs;
        while (true) {
            for (auto it = seen_.begin(); it != seen_.end();) {
                it = it->second < cut ? seen_.erase(it) : std::next(it);
            }
            if (seen_.size() <= kMaxSeen) break;
            // With a window of 6000 ms the cut moves on 1501 ms a round; the 1 keeps it moving
            // even for a window of 0.
            cut += windowMs / 4 + 1;  // (a flood of addresses: the older go too)
        }
    }
}

std::shared_ptr<const std::string> HlsStream::Gzipped(const std::string& etag,
                                                      const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(gzipMutex_);
        for (const auto& entry : gzipped_) {
            if (entry.first == etag) return entry.second;
        }
    }
    // Zipped with no lock held, so lookups of other playlists go on meanwhile.
    auto zipped = std::make_shared<const std::string>(Gzip(text));
    std::lock_guard<std::mutex> lock(gzipMutex_);
    if (gzipped_.size() < kGzipped) {
        gzipped_.emplace_back(etag, zipped);
    } else {
        // Once full, the slots are overwritten in turn, oldest first; a caller still sending a
        // replaced text keeps it alive by its shared_ptr.
        gzipped_[gzipNext_] = {etag, zipped};
        gzipNext_ = (gzipNext_ + 1) % kGzipped;
    }
    return zipped;
}

void HlsStream::Count(uint64_t& viewers, uint64_t& requests, int64_t nowMs) const {
    const int64_t windowMs =
        With([](const HlsSegmenter& s) { return int64_t{3} * s.targetDurationS() * 1000; });
    std::lock_guard<std::mutex> lock(seenMutex_);
    viewers = 0;
    // Entries not pruned yet may be older than the window, so age is checked here too. Players
    // sharing an address count as one.
    for (const auto& entry : seen_) viewers += entry.second >= nowMs - windowMs ? 1 : 0;
    requests = requests_.load(std::memory_order_relaxed);
}

}  // namespace flvtool
