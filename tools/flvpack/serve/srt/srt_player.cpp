#include "serve/srt/srt_player.h"

#include <srt/srt.h>

#include <chrono>
#include <utility>

#include "serve/base/log.h"
#include "serve/hls/flv_media.h"
#include "serve/srt/ts_muxer.h"

namespace flvtool {
namespace {

// How often an idle player looks whether its receiver or the server went.
constexpr auto kIdleLook = std::chrono::milliseconds(500);
// How often its delay goes into the stream's histogram (a viewer's check:
// four times a second).
constexpr auto kObserveEvery = std::chrono::milliseconds(250);

// Another program: the tracks or their codecs are not those of before (a
// new record of the same codec is not).
bool OtherProgram(const TsTracks& a, const TsTracks& b) {
    const HlsTracks& x = a.tracks;
    const HlsTracks& y = b.tracks;
    if (x.video.has_value() != y.video.has_value() || x.audio.has_value() != y.audio.has_value() ||
        a.mp3 != b.mp3) {
        return true;
    }
    if (x.video && x.video->codec != y.video->codec) return true;
    return x.audio && x.audio->codec != y.audio->codec;
}

}  // namespace

SrtPlayer::SrtPlayer(std::shared_ptr<LiveStream> stream, int socket, const ViewerLimits& limits,
                     std::shared_ptr<ViewerStats> stats)
    : stream_(std::move(stream)), socket_(socket), stats_(std::move(stats)), queue_(limits) {
    // The control API's close, from any thread, while or after it plays:
    // a flag the loop looks at, held by both.
    stats_->close = [closed = closed_] { *closed = true; };
}

SrtPlayer::~SrtPlayer() {
    bool listening;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listening = listening_;
    }
    if (listening) stream_->Unlisten(this, stats_);
}

void SrtPlayer::Offer(const TagPtr& tag) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (joining_) {
            early_.push_back(tag);
            return;
        }
        // Tags before the join point are in it already.
        if (tag->kind != LiveTag::Kind::Header && tag->seq <= skipSeq_) return;
        Queue(tag);
    }
    wake_.notify_one();
}

void SrtPlayer::StreamEnded() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    wake_.notify_all();
}

// Under mutex_.
void SrtPlayer::Queue(const TagPtr& tag) {
    stats_->framesDropped += queue_.TakeLive(tag, hasVideo_, liveMs_, waitKey_);
}

bool SrtPlayer::Send(const uint8_t* data, size_t size) {
    if (srt_sendmsg2(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size),
                     nullptr) == SRT_ERROR) {
        return false;
    }
    stats_->bytesSent += size;
    return true;
}

std::string SrtPlayer::Run(const std::atomic<bool>& stopping) {
    {
        // What the stream offers while its join point is taken waits for
        // it: the join point first, then the later tags.
        std::lock_guard<std::mutex> lock(mutex_);
        joining_ = true;
    }
    const JoinPoint at = stream_->Listen(this, stats_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listening_ = true;
        joining_ = false;
        skipSeq_ = at.seq;
        hasVideo_ = at.hasVideo;
        if (at.header != nullptr) queue_.push_back(at.header);
        for (const TagPtr& t : at.gop) queue_.push_back(t);
        waitKey_ = hasVideo_ && at.gop.empty();
        ended_ = ended_ || at.ended;
        for (const TagPtr& t : early_) {
            if (t->kind == LiveTag::Kind::Header || t->seq > skipSeq_) Queue(t);
        }
        early_.clear();
    }
    std::unique_ptr<TsMuxer> muxer;
    TsTracks tracks;
    LogLimiter skipped;
    const auto send = [this](const uint8_t* data, size_t size) { return Send(data, size); };
    auto observed = std::chrono::steady_clock::now();
    for (;;) {
        TagPtr tag;
        uint32_t live = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, kIdleLook,
                           [&] { return stopping.load() || ended_ || !queue_.empty(); });
            if (stopping) return "the server stops";
            if (*closed_) return "closed by the control API";
            if (queue_.empty()) {
                if (ended_) return "the stream ended";
                lock.unlock();
                if (srt_getsockstate(socket_) != SRTS_CONNECTED) return "the receiver closed";
                continue;
            }
            tag = queue_.pop_front();
            live = liveMs_;
        }
        std::string error;
        const uint8_t* bytes = tag->bytes.data();
        const size_t size = tag->bytes.size();
        if (tag->kind == LiveTag::Kind::Header || tag->kind == LiveTag::Kind::SequenceHeader) {
            TsTracks next = tracks;
            const bool read = tag->kind == LiveTag::Kind::Header
                                  ? ReadTsTracks(bytes, size, next)
                                  : ReadSequenceHeader(bytes, size, next.tracks);
            if (!read) continue;
            if (muxer == nullptr || OtherProgram(next, tracks)) {
                // The program as the stream now is, from its key frame on.
                if (muxer != nullptr) muxer->Close();
                muxer = std::make_unique<TsMuxer>(send);
                if (!muxer->Open(next, error)) return error;
            } else {
                muxer->NewConfig(next);
            }
            tracks = std::move(next);
            continue;
        }
        FlvSample sample;
        if (muxer == nullptr || !(ReadFlvSample(bytes, size, sample) ||
                                  (tracks.mp3 && ReadMp3Frame(bytes, size, sample)))) {
            continue;
        }
        // How far behind the live edge, as a viewer's check observes it.
        stats_->behindMs = MsBetween(live, tag->flowMs);
        const auto now = std::chrono::steady_clock::now();
        if (now - observed >= kObserveEvery) {
            observed = now;
            stats_->ObserveBehind(stats_->behindMs.load());
        }
        if (!muxer->Frame(sample, tag->ms, error)) {
            if (srt_getsockstate(socket_) != SRTS_CONNECTED) return "the receiver closed";
            if (muxer->failed()) return std::string("cannot send: ") + srt_getlasterror_str();
            // libavformat refused one frame (its times): the rest go on.
            skipped.Log(stream_->name() + ": over SRT: a frame left out: " + error);
        }
    }
}

}  // namespace flvtool
