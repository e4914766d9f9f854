#include "serve/live_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "input/host_clock.h"
#include "output/flv_stream.h"
#include "serve/fanout.h"
#include "serve/log.h"

namespace flvtool {
namespace {

// The host's clock is in 100 ns units; the stream starts at T0, not at 0
// (the library takes the first non-zero time as its base).

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsUrl(const std::string& input) { return input.find("://") != std::string::npos; }

std::string AudioCodecName(uint8_t flags) {
    switch (flags >> 4) {  // SoundFormat
        case 10:
            return "aac";
        case 2:
            return "mp3";
        default:
            return "audio format " + std::to_string(flags >> 4);
    }
}

}  // namespace

class LiveStream::Sink final : public TagSink {
public:
    explicit Sink(LiveStream& stream) : stream_(stream) {}
    bool Put(Kind kind, bool keyFrame, const uint8_t* data, size_t size, std::string&) override {
        auto tag = std::make_shared<LiveTag>();
        tag->kind = kind;
        tag->keyFrame = keyFrame;
        tag->bytes.assign(data, data + size);
        if (kind != Kind::Header) tag->ms = TagTime(tag->bytes.data());
        stream_.Publish(tag);
        return true;
    }

private:
    LiveStream& stream_;
};

LiveStream::LiveStream(std::string name, std::string input, StreamOptions options)
    : name_(std::move(name)),
      input_(std::move(input)),
      options_(std::move(options)),
      sink_(new Sink(*this)) {}

LiveStream::~LiveStream() { Stop(); }

void LiveStream::Log(const std::string& what) const { LogLine(name_ + ": " + what); }

void LiveStream::Start() {
    thread_.Start([this] { Run(); });
}

void LiveStream::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stop_ = true;
    }
    stopCv_.notify_all();
}

bool LiveStream::Join(std::chrono::milliseconds timeout) { return thread_.Join(timeout); }

bool LiveStream::Sleep(std::chrono::steady_clock::duration d) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return !stopCv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void LiveStream::Run() {
    using std::chrono::milliseconds;
    const bool retry = IsUrl(input_);
    const bool regular = IsRegularFile(input_);
    milliseconds backoff(500);
    bool first = true;
    while (!stop_) {
        std::string error;
        std::unique_ptr<PacketSource> source = OpenInput(input_, options_.input, error);
        if (stop_) break;
        if (!source) {
            if (!retry) {
                Log(error);
                break;
            }
            Log(error + "; trying again in " + std::to_string(backoff.count()) + " ms");
            if (!Sleep(backoff)) break;
            backoff = std::min(backoff * 2, milliseconds(10000));
            continue;
        }
        for (const std::string& w : source->warnings) Log("warning: " + w);
        source->warnings.clear();
        if (!first) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++reconnects_;
        }
        Log(first ? "source connected" : regular ? "source started again" : "source reconnected");
        const uint64_t before = counts_.tags;
        const bool go = Play(*source, regular, first);
        first = false;
        if (!go || stop_) break;
        if (counts_.tags != before) backoff = milliseconds(500);
        if (regular) {
            if (options_.loop) continue;
            Log("source ended");
            break;
        }
        if (!retry) {
            Log("source ended");
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = "reconnecting";
        }
        Log("source lost; reconnecting in " + std::to_string(backoff.count()) + " ms");
        if (!Sleep(backoff)) break;
        backoff = std::min(backoff * 2, milliseconds(10000));
    }
    End();
}

bool LiveStream::Play(PacketSource& source, bool regular, bool first) {
    std::string error;
    if (first) {
        hasVideo_ = source.video() != nullptr;
        hasAudio_ = source.audio() != nullptr;
        writer_.reset(new TagWriter(*sink_, counts_));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (hasVideo_) {
                videoCodec_ = "h264";
                width_ = source.video()->width;
                height_ = source.video()->height;
            }
            if (hasAudio_) audioCodec_ = AudioCodecName(source.audio()->flags);
        }
        if (!writer_->WriteHeader(source.video(), source.audio(), error)) {
            Log(error);
            return false;
        }
        lastEnd_ = kT0;
    } else {
        // The stream keeps the tracks it began with.
        if (!hasVideo_ && source.video() != nullptr) source.DropVideo();
        if (!hasAudio_ && source.audio() != nullptr) source.DropAudio();
        if (!writer_->ChangeTracks(source.video(), source.audio(), lastEnd_, input_, error)) {
            Log(error);
            return false;
        }
        if (hasVideo_ && source.video() != nullptr) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (width_ != source.video()->width || height_ != source.video()->height) {
                Log("parameters changed: " + std::to_string(source.video()->width) + "x" +
                    std::to_string(source.video()->height));
            }
            width_ = source.video()->width;
            height_ = source.video()->height;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = "live";
    }
    // After a (re)connection the picture goes on at a key frame.
    waitKey_ = hasVideo_;
    int64_t base = lastEnd_;
    int64_t origin = 0, lastDts = 0;
    bool haveOrigin = false;
    std::chrono::steady_clock::time_point wallStart;
    MediaPacket packet;
    for (;;) {
        if (stop_) return false;
        switch (source.Next(packet, error)) {
            case PacketSource::Result::Packet:
                break;
            case PacketSource::Result::End:
                return true;
            case PacketSource::Result::Error:
                Log(error);
                return true;
        }
        // A source's clock that jumps (a sender restarted on the same
        // address, an MPEG-TS discontinuity) starts a new session on the
        // stream's timeline, which never goes back.
        if (haveOrigin && !regular) {
            const int64_t step = packet.dts - lastDts;
            if (step < -kUnitsPerSecond || step > 10 * kUnitsPerSecond) {
                Log("source time jumped by " + std::to_string(step / kUnitsPerMs) +
                    " ms; going on from the stream's time");
                base = lastEnd_;
                haveOrigin = false;
                waitKey_ = hasVideo_;
            }
        }
        lastDts = packet.dts;
        if (!haveOrigin) {
            origin = packet.dts;
            wallStart = std::chrono::steady_clock::now();
            haveOrigin = true;
        }
        // A file plays at its own pace: each frame when its time comes.
        if (regular) {
            const auto due = wallStart + UnitsToMicroseconds(packet.dts - origin);
            const auto now = std::chrono::steady_clock::now();
            if (due > now && !Sleep(due - now)) return false;
        }
        // Video that cannot be decoded (P-frames before the first key
        // frame) is not sent; audio goes on.
        if (waitKey_ && packet.video) {
            if (!packet.keyFrame) continue;
            waitKey_ = false;
        }
        const int64_t dts = base + packet.dts - origin;
        const int64_t pts = base + packet.pts - origin;
        if (!writer_->Write(packet, dts, pts, input_, error)) {
            Log(error + "; going on at the next key frame");
            waitKey_ = hasVideo_;
            continue;
        }
        // Where the next session starts: a whole millisecond, so that tag
        // times and composition times come out as they do in a file.
        const int64_t end = dts + std::max<int64_t>(packet.duration, kUnitsPerMs);
        lastEnd_ = std::max(lastEnd_, (end + kUnitsPerMs - 1) / kUnitsPerMs * kUnitsPerMs);
    }
}

void LiveStream::Publish(const std::shared_ptr<LiveTag>& tag) {
    using Kind = LiveTag::Kind;
    if (tag->kind == Kind::SequenceHeader) {
        // Held until the key frame it belongs to (at once for audio only).
        bool replaced = false;
        for (auto& pending : pendingSequenceHeaders_) {
            if (pending->bytes[0] == tag->bytes[0]) {  // same TagType: the newer one
                pending = tag;
                replaced = true;
            }
        }
        if (!replaced) pendingSequenceHeaders_.push_back(tag);
        if (hasVideo_) return;
    }
    const bool cut =
        (tag->kind == Kind::Video && tag->keyFrame) || (!hasVideo_ && tag->kind != Kind::Header);
    std::vector<std::shared_ptr<LiveTag>> out;
    if (cut && !pendingSequenceHeaders_.empty()) {
        out.swap(pendingSequenceHeaders_);
        Log("parameters changed: new sequence header at " + std::to_string(tag->ms) + " ms");
    }
    if (tag->kind != Kind::SequenceHeader) out.push_back(tag);

    // What the latest GOP says of the stream: rate, size, frames.
    if (tag->media()) {
        if (!windowOpen_) {
            windowOpen_ = true;
            windowStartMs_ = tag->ms;
        }
        const uint32_t span = tag->ms - windowStartMs_;
        const bool close =
            hasVideo_ ? (tag->kind == Kind::Video && tag->keyFrame && span > 0) : span >= 1000;
        if (close) {
            std::lock_guard<std::mutex> lock(mutex_);
            bitsPerSecond_ = static_cast<double>(windowBytes_) * 8000.0 / span;
            if (hasVideo_) {
                frameRate_ = static_cast<double>(windowFrames_) * 1000.0 / span;
                gopFrames_ = static_cast<uint32_t>(windowFrames_);
                gopMs_ = span;
            }
            windowBytes_ = windowFrames_ = 0;
            windowStartMs_ = tag->ms;
        }
        windowBytes_ += tag->bytes.size();
        if (tag->kind == Kind::Video) ++windowFrames_;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : out) t->seq = ++seq_;
    if (tag->kind == Kind::Header) {
        if (!header_) header_ = tag;
    } else if (cut) {
        if (out.size() > 1 || !hasVideo_) {
            // A later viewer gets the header with the new sequence headers.
            auto header = std::make_shared<LiveTag>();
            header->kind = Kind::Header;
            header->bytes = writer_->CurrentHeader();
            header_ = header;
        }
        gop_.clear();
        gopBytes_ = 0;
        gopFull_ = false;
    }
    // The GOP cache: from the latest key frame (none for audio only: a
    // viewer starts with the next frame).
    if (hasVideo_ && tag->media() && !gopFull_ && (!gop_.empty() || cut)) {
        if (gop_.size() < options_.gopCacheMaxTags &&
            gopBytes_ + tag->bytes.size() <= options_.gopCacheMaxBytes) {
            gop_.push_back(tag);
            gopBytes_ += tag->bytes.size();
        } else {
            // Too long a GOP to keep: viewers joining now start at the
            // next key frame.
            gop_.clear();
            gopBytes_ = 0;
            gopFull_ = true;
        }
    }
    for (const auto& t : out) {
        for (auto& f : fanouts_) f->Post(t);
        for (TagListener* l : listeners_) l->Offer(t);
    }
}

void LiveStream::End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    state_ = "ended";
    for (auto& f : fanouts_) f->PostEnd();
    for (TagListener* l : listeners_) l->StreamEnded();
}

LiveStream::JoinPoint LiveStream::Listen(TagListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(listener);
    return JoinPointLocked();
}

void LiveStream::Unlisten(TagListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

TagPtr LiveStream::CurrentHeader() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return header_;
}

LiveStream::JoinPoint LiveStream::JoinPointLocked() const {
    JoinPoint at;
    at.header = header_;
    at.gop = gop_;
    at.seq = seq_;
    at.ended = ended_;
    at.hasVideo = hasVideo_ || !header_;
    return at;
}

LiveStream::JoinPoint LiveStream::Join(const std::shared_ptr<ViewerStats>& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) viewers_.push_back(stats);
    return JoinPointLocked();
}

void LiveStream::Leave(const std::shared_ptr<ViewerStats>& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), stats), viewers_.end());
}

StreamStatus LiveStream::Status() const {
    StreamStatus s;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    s.name = name_;
    s.input = input_;
    s.state = state_;
    s.videoCodec = videoCodec_;
    s.audioCodec = audioCodec_;
    s.width = width_;
    s.height = height_;
    s.frameRate = frameRate_;
    s.bitsPerSecond = bitsPerSecond_;
    s.gopFrames = gopFrames_;
    s.gopMs = gopMs_;
    s.reconnects = reconnects_;
    s.uptimeSeconds = std::chrono::duration<double>(now - started_).count();
    for (const auto& v : viewers_) {
        s.viewers.push_back({v->address, v->bytesSent.load(), v->framesDropped.load(),
                             v->behindMs.load(),
                             std::chrono::duration<double>(now - v->joined).count()});
    }
    return s;
}

}  // namespace flvtool
