#include "serve/live_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "input/backoff.h"
#include "input/h264.h"
#include "input/host_clock.h"
#include "output/flv_stream.h"
#include "serve/fanout.h"
#include "serve/log.h"

namespace flvtool {
namespace {

// The host's clock is in 100 ns units; the stream starts at T0, not at 0
// (the library takes the first non-zero time as its base).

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
        if (kind != Kind::Header) {
            tag->ms = TagTime(tag->bytes.data());
            tag->flowMs = tag->ms - stream_.gapsMs_;
        }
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

// Only asks the thread to stop and returns; Join() is what waits for it, up to its timeout.
void LiveStream::Stop() { thread_.RequestStop(); }

bool LiveStream::Join(std::chrono::milliseconds timeout) { return thread_.Join(timeout); }

// Callers take false as the order to give up what they are doing, not as a wait cut short.
bool LiveStream::Sleep(std::chrono::steady_clock::duration d) { return thread_.Sleep(d); }

void LiveStream::Run() {
    using std::chrono::milliseconds;
    const bool retry = IsUrl(input_);
    const bool regular = IsRegularFile(input_);
    Backoff backoff(kSourceBackoff);
    bool first = true;
    while (!thread_.stopping()) {
        std::string error;
        std::unique_ptr<PacketSource> source = OpenInput(input_, options_.input, error);
        if (thread_.stopping()) break;
        if (!source) {
            // A file played again that does not open now (the server out of
            // descriptors, the file being replaced) is tried again too.
            if (!retry && !(regular && options_.loop && !first)) {
                Log(error);
                break;
            }
            const milliseconds wait = backoff.NextMs();
            restartLog_.Log(name_ + ": " + error + "; trying again in " +
                            std::to_string(wait.count()) + " ms");
            if (!Sleep(wait)) break;
            continue;
        }
        LogWarnings(*source);
        if (!first) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++reconnects_;
        }
        if (first) {
            Log("source connected");
        } else {
            restartLog_.Log(name_ + ": " +
                            (regular ? "source started again" : "source reconnected"));
        }
        const uint64_t before = counts_.tags;
        const bool go = Play(*source, regular, first);
        first = false;
        if (!go || thread_.stopping()) break;
        if (counts_.tags != before) backoff.Reset();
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
        const milliseconds wait = backoff.NextMs();
        restartLog_.Log(name_ + ": source lost; reconnecting in " + std::to_string(wait.count()) +
                        " ms");
        if (!Sleep(wait)) break;
    }
    End();
}

bool LiveStream::Play(PacketSource& source, bool regular, bool first) {
    std::string error;
    if (!(first ? Begin(source, error) : Resume(source, error))) {
        Log(error);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = "live";
    }
    // After a (re)connection the picture goes on at a key frame.
    waitKey_ = hasVideo_;
    Session session;
    session.base = regular && !first ? LoopBase() : lastEnd_;
    session.regular = regular;
    session.realTime = !regular;
    MediaPacket packet;
    for (;;) {
        if (thread_.stopping()) return false;
        const PacketSource::Result got = source.Next(packet, error);
        LogWarnings(source);
        if (got == PacketSource::Result::End) return true;
        if (got == PacketSource::Result::Error) {
            Log(error);
            return true;
        }
        if (!Place(packet, session)) return false;
        // Video that cannot be decoded (P-frames before the first key
        // frame) is not sent; audio goes on.
        if (waitKey_ && packet.video) {
            if (!packet.keyFrame) continue;
            waitKey_ = false;
        }
        Write(packet, session);
    }
}

bool LiveStream::Begin(PacketSource& source, std::string& error) {
    hasVideo_ = source.video() != nullptr;
    hasAudio_ = source.audio() != nullptr;
    writer_.reset(new TagWriter(*sink_, counts_));
    // For tests of what a stream served for weeks goes through (FLV's time
    // passes 2^31 ms after 24.8 days, 2^32 after 49.7): its timeline starts
    // that many milliseconds on.
    if (const char* start = std::getenv("FLVPACK_TEST_TIMELINE_START_MS")) {
        writer_->SetTimeOffset(std::strtoll(start, nullptr, 10));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hasVideo_) {
            videoCodec_ = "h264";
            width_ = source.video()->width;
            height_ = source.video()->height;
        }
        if (hasAudio_) audioCodec_ = AudioCodecName(source.audio()->flags);
    }
    if (!writer_->WriteHeader(source.video(), source.audio(), error)) return false;
    lastEnd_ = kT0;
    return true;
}

bool LiveStream::Resume(PacketSource& source, std::string& error) {
    // The stream keeps the tracks it began with.
    if (!hasVideo_ && source.video() != nullptr) source.DropVideo();
    if (!hasAudio_ && source.audio() != nullptr) source.DropAudio();
    if (!writer_->ChangeTracks(source.video(), source.audio(), lastEnd_, input_, error)) {
        return false;
    }
    if (hasVideo_ && source.video() != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (width_ != source.video()->width || height_ != source.video()->height) {
            parameterLog_.Log(name_ +
                              ": parameters changed: " + std::to_string(source.video()->width) +
                              "x" + std::to_string(source.video()->height));
        }
        width_ = source.video()->width;
        height_ = source.video()->height;
    }
    return true;
}

// A file played again: each track goes on one frame after its own last
// one. The offsets of the tracks' first frames from the file's first
// packet are those of the play before (the same file), so the track that
// ended last sets the start; a track that ended earlier gets what its file
// has at the end.
int64_t LiveStream::LoopBase() const {
    int64_t base = 0;
    bool any = false;
    for (int t = 0; t < 2; ++t) {
        if (!trackSeen_[t]) continue;
        base =
            any ? std::max(base, trackEnd_[t] - trackOffset_[t]) : trackEnd_[t] - trackOffset_[t];
        any = true;
    }
    if (!any) return lastEnd_;
    // (On a whole millisecond, as every session starts.)
    return std::max((base + kUnitsPerMs - 1) / kUnitsPerMs * kUnitsPerMs, kT0);
}

bool LiveStream::Place(const MediaPacket& packet, Session& session) {
    const int t = packet.video ? 0 : 1;
    Session::Map& map = session.map[t];
    if (!session.started) {
        // The session's first packet: both tracks from its time, so that
        // they keep their places against each other.
        session.started = true;
        if (session.realTime) session.base = AfterGap(session.base);
        session.origin = packet.dts;
        session.wallStart = std::chrono::steady_clock::now();
        session.wallAt = session.base;
        for (Session::Map& m : session.map) m = {session.origin, session.base, 0, false};
    }
    if (!map.started) {
        map.started = true;
        map.lastDts = packet.dts;
        trackOffset_[t] = packet.dts - map.origin;
    }
    // A track's clock that jumps (a sender restarted on the same address,
    // an MPEG-TS discontinuity, files joined end to end) goes on from the
    // stream's time, which never goes back; a file plays on at once, not
    // hours later when its clock says. The other track, when it comes to
    // the same jump, follows the first one's new mapping, which keeps them
    // in step.
    const int64_t step = packet.dts - map.lastDts;
    if (step < -kUnitsPerSecond || step > 10 * kUnitsPerSecond) {
        const Session::Map& other = session.map[1 - t];
        const int64_t followed = other.base + packet.dts - other.origin;
        const bool follow = other.jumped && followed >= TrackEnd(t) &&
                            followed - TrackEnd(t) < 10 * kUnitsPerSecond;
        if (follow) {
            map.origin = other.origin;
            map.base = other.base;
        } else {
            jumpLog_.Log(name_ + ": source time jumped by " + std::to_string(step / kUnitsPerMs) +
                         " ms; going on from the stream's time");
            map.origin = packet.dts;
            map.base = std::max(lastEnd_, TrackEnd(t));
            if (session.realTime) map.base = AfterGap(map.base);
        }
        map.jumped = !follow;
        session.map[1 - t].jumped = false;
        if (packet.video) waitKey_ = true;
    }
    map.lastDts = packet.dts;
    // A file plays at its own pace: each frame when its time on the
    // stream's timeline comes.
    if (session.regular) {
        const int64_t at = map.base + packet.dts - map.origin;
        const auto due = session.wallStart + UnitsToMicroseconds(at - session.wallAt);
        const auto now = std::chrono::steady_clock::now();
        if (due > now && !Sleep(std::min<std::chrono::steady_clock::duration>(
                             due - now, std::chrono::seconds(10)))) {
            return false;
        }
    }
    return true;
}

int64_t LiveStream::TrackEnd(int t) const { return trackSeen_[t] ? trackEnd_[t] : 0; }

namespace {

int64_t WallUnits(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() *
           (kUnitsPerMs / 1000);
}

}  // namespace

int64_t LiveStream::RealTimeBase() const {
    if (!written_) return lastEnd_;
    const int64_t now = WallUnits(std::chrono::steady_clock::now()) + std::max(leadNow_, leadPrev_);
    return std::max(lastEnd_, (now + kUnitsPerMs - 1) / kUnitsPerMs * kUnitsPerMs);
}

int64_t LiveStream::AfterGap(int64_t base) {
    const int64_t after = RealTimeBase();
    if (after <= base) return base;
    gapsMs_ += static_cast<uint32_t>((after - base) / kUnitsPerMs);
    return after;
}

// How far the stream's time is ahead of the clock, for the frames that
// came the soonest: a demuxer gives out a stream's last frames only when
// the next data comes (after the gap), so the latest frame's arrival does
// not tell. The largest lead of the last 10 to 20 s, so that an encoder's
// clock that runs slow is followed.
void LiveStream::TrackLead(int64_t dts) {
    const auto now = std::chrono::steady_clock::now();
    const int64_t lead = dts - WallUnits(now);
    if (!written_ || now - leadWindow_ > std::chrono::seconds(10)) {
        leadPrev_ = written_ ? leadNow_ : lead;
        leadNow_ = lead;
        leadWindow_ = now;
    } else {
        leadNow_ = std::max(leadNow_, lead);
    }
}

void LiveStream::Write(MediaPacket& packet, const Session& session) {
    std::string error;
    const Session::Map& map = session.map[packet.video ? 0 : 1];
    const int64_t dts = map.base + packet.dts - map.origin;
    const int64_t pts = map.base + packet.pts - map.origin;
    // A track's frames before the stream's start, or before where the
    // track stood (a source's tracks that begin a little apart in time but
    // not in order of it, after a cut): left out, since times on a track
    // must not go back.
    const int t = packet.video ? 0 : 1;
    if (dts < kT0 || (trackSeen_[t] && dts < trackLastDts_[t])) {
        if (packet.video) waitKey_ = true;  // what follows would refer to it
        return;
    }
    if (!writer_->Write(packet, dts, pts, input_, error)) {
        frameLog_.Log(name_ + ": " + error + "; going on at the next key frame");
        waitKey_ = hasVideo_;
        return;
    }
    // Where the next session starts: a whole millisecond, so that tag times
    // and composition times come out as they do in a file.
    const int64_t end = dts + std::max<int64_t>(packet.duration, kUnitsPerMs);
    const int64_t wholeMs = (end + kUnitsPerMs - 1) / kUnitsPerMs * kUnitsPerMs;
    lastEnd_ = std::max(lastEnd_, wholeMs);
    TrackLead(dts);
    written_ = true;
    trackEnd_[t] = trackSeen_[t] ? std::max(trackEnd_[t], end) : end;
    trackLastDts_[t] = dts;
    trackSeen_[t] = true;
}

// What a reader notices as it goes (units left out, say), rate-limited.
void LiveStream::LogWarnings(PacketSource& source) {
    if (source.warnings.empty()) return;
    for (const std::string& w : source.warnings) warningLog_.Log(name_ + ": warning: " + w);
    source.warnings.clear();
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
        for (const auto& header : out) TakeSize(*header);
        parameterLog_.Log(name_ + ": parameters changed: new sequence header at " +
                          std::to_string(tag->ms) + " ms");
    }
    if (tag->kind != Kind::SequenceHeader) out.push_back(tag);

    if (tag->media()) Measure(*tag);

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
    if (hasVideo_ && tag->media() && !gopFull_ && (!gop_.empty() || cut)) CacheLocked(tag);
    for (const auto& t : out) {
        for (auto& f : fanouts_) f->Post(t);
        for (TagListener* l : listeners_) l->Offer(t);
    }
}

// The picture size of a new AVC sequence header, from its first SPS, for
// the statistics: the tag's body is FrameType/CodecID, AVCPacketType,
// CompositionTime(3), then the AVCDecoderConfigurationRecord: version,
// profile, compatibility, level, lengthSizeMinusOne, numOfSequenceParameterSets,
// then each SPS as a 16-bit length and its bytes.
void LiveStream::TakeSize(const LiveTag& header) {
    constexpr size_t kRecord = 11 + 5;  // tag header, AVC video tag header
    const std::vector<uint8_t>& b = header.bytes;
    if (b.size() < kRecord + 8 || b[0] != 9 || (b[kRecord + 5] & 0x1F) == 0) return;
    const size_t length = size_t{b[kRecord + 6]} << 8 | b[kRecord + 7];
    if (b.size() < kRecord + 8 + length) return;
    const auto sps = ParseSps(&b[kRecord + 8], length);
    if (!sps) return;
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = sps->width;
    height_ = sps->height;
}

// The GOP cache, from the latest key frame (none for audio only: a viewer
// starts with the next frame); under mutex_.
void LiveStream::CacheLocked(const TagPtr& tag) {
    if (gop_.size() < options_.gopCacheMaxTags &&
        gopBytes_ + tag->bytes.size() <= options_.gopCacheMaxBytes) {
        gop_.push_back(tag);
        gopBytes_ += tag->bytes.size();
        return;
    }
    // Too long a GOP to keep: viewers joining now get the header and the
    // audio at once, the picture from the next key frame.
    gopLog_.Log(name_ + ": the GOP is longer than the cache (" + std::to_string(gop_.size()) +
                " tags, " + std::to_string(gopBytes_) +
                " bytes): viewers joining now see the picture from the next key frame");
    gop_.clear();
    gopBytes_ = 0;
    gopFull_ = true;
}

// What the stream's latest frames say of it: the rates over the latest GOP,
// or over the latest 5 s when a GOP lasts longer; the GOP's length, or the
// length so far of one that has not ended yet and is longer.
void LiveStream::Measure(const LiveTag& tag) {
    using Kind = LiveTag::Kind;
    const bool key = tag.kind == Kind::Video && tag.keyFrame;
    if (!windowOpen_) {
        windowOpen_ = true;
        windowStartMs_ = gopStartMs_ = tag.flowMs;
    }
    const uint32_t span = tag.flowMs - windowStartMs_;
    const bool close = hasVideo_ ? (key && span > 0) || span >= 5000 : span >= 1000;
    const uint32_t gopSpan = tag.flowMs - gopStartMs_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (close) {
        bitsPerSecond_ = static_cast<double>(windowBytes_) * 8000.0 / span;
        if (hasVideo_) frameRate_ = static_cast<double>(windowFrames_) * 1000.0 / span;
        windowBytes_ = windowFrames_ = 0;
        windowStartMs_ = tag.flowMs;
    }
    if (hasVideo_ && key && gopSpan > 0) {
        gopFrames_ = static_cast<uint32_t>(gopFramesSoFar_);
        gopMs_ = gopSpan;
        gopFramesSoFar_ = 0;
        gopStartMs_ = tag.flowMs;
    } else if (hasVideo_ && gopSpan > gopMs_) {
        gopFrames_ = static_cast<uint32_t>(gopFramesSoFar_);
        gopMs_ = gopSpan;
    }
    windowBytes_ += tag.bytes.size();
    if (tag.kind == Kind::Video) {
        ++windowFrames_;
        ++gopFramesSoFar_;
    }
}

bool LiveStream::PublishBegin(const void* owner, PacketSource& tracks, std::string& error) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    publishOwner_ = owner;
    publishLast_ = std::chrono::steady_clock::now();
    const bool first = !publishStarted_;
    if (!(first ? Begin(tracks, error) : Resume(tracks, error))) return false;
    if (!first) {
        std::lock_guard<std::mutex> stats(mutex_);
        ++reconnects_;
    }
    publishStarted_ = true;
    {
        std::lock_guard<std::mutex> stats(mutex_);
        state_ = "live";
    }
    // A new session on the stream's timeline, from the next key frame.
    waitKey_ = hasVideo_;
    publishSession_ = Session{};
    publishSession_.base = lastEnd_;
    publishSession_.realTime = true;
    Log(first ? "published" : "published again");
    LogWarnings(tracks);
    return true;
}

void LiveStream::PublishFrame(const void* owner, MediaPacket& packet) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (owner != publishOwner_ || !publishStarted_) return;
    publishLast_ = std::chrono::steady_clock::now();
    if ((packet.video && !hasVideo_) || (!packet.video && !hasAudio_)) return;
    Place(packet, publishSession_);
    if (waitKey_ && packet.video) {
        if (!packet.keyFrame) return;
        waitKey_ = false;
    }
    Write(packet, publishSession_);
}

void LiveStream::PublishPause(const void* owner) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (owner != publishOwner_) return;
    publishOwner_ = nullptr;
    publishLast_ = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> stats(mutex_);
    state_ = "reconnecting";
}

void LiveStream::PublishEnd() {
    {
        std::lock_guard<std::mutex> lock(publishMutex_);
        publishOwner_ = nullptr;
    }
    Log("publisher gone; stream ended");
    End();
}

// Milliseconds since the publisher's last sign of life: its begin, a frame, or its pause.
int64_t LiveStream::publishIdleMs() const {
    std::lock_guard<std::mutex> lock(publishMutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 publishLast_)
        .count();
}

bool LiveStream::publishLive() const {
    std::lock_guard<std::mutex> lock(publishMutex_);
    return publishOwner_ != nullptr;
}

// The flag and the notices share one lock, so a viewer joining meanwhile either sees ended_ or is
// already counted on a fanout that gets PostEnd().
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
