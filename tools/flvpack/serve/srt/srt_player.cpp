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
                     ViewerStats& stats)
    : stream_(std::move(stream)), socket_(socket), stats_(stats), queue_(limits) {}

SrtPlayer::~SrtPlayer() {
    bool listening;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listening = listening_;
    }
    if (listening) stream_->Unlisten(this);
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
    stats_.framesDropped += queue_.TakeLive(tag, hasVideo_, liveMs_, waitKey_);
}

bool SrtPlayer::Send(const uint8_t* data, size_t size) {
    if (srt_sendmsg2(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size),
                     nullptr) == SRT_ERROR) {
        return false;
    }
    stats_.bytesSent += size;
    return true;
}

std::string SrtPlayer::Run(const std::atomic<bool>& stopping) {
    {
        // What the stream offers while its join point is taken waits for
        // it: the join point first, then the later tags.
        std::lock_guard<std::mutex> lock(mutex_);
        joining_ = true;
    }
    const JoinPoint at = stream_->Listen(this);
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
    for (;;) {
        TagPtr tag;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, kIdleLook,
                           [&] { return stopping.load() || ended_ || !queue_.empty(); });
            if (stopping) return "the server stops";
            if (queue_.empty()) {
                if (ended_) return "the stream ended";
                lock.unlock();
                if (srt_getsockstate(socket_) != SRTS_CONNECTED) return "the receiver closed";
                continue;
            }
            tag = queue_.pop_front();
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
        if (!muxer->Frame(sample, tag->ms, error)) {
            if (srt_getsockstate(socket_) != SRTS_CONNECTED) return "the receiver closed";
            if (muxer->failed()) return std::string("cannot send: ") + srt_getlasterror_str();
            // libavformat refused one frame (its times): the rest go on.
            skipped.Log(stream_->name() + ": over SRT: a frame left out: " + error);
        }
    }
}

}  // namespace flvtool
