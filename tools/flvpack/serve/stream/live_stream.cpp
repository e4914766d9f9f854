/*
 * Turns one source's packets into FLV tags and hands them to the network threads' fan-outs and to
 * the listeners. Packets come from Run and Play on the stream's own thread, or from a publisher
 * through PublishFrame; both ways meet in Take, which places a packet on the timeline and gives it
 * to the writer. The writer's output comes back through Sink to Publish, which sends it through
 * the GOP cache and out. Begin makes the writer, so it has to succeed before Resume or Take is
 * used. Joining and publishing share mutex_, so a join point and the tags after it fit together
 * without a gap.
 */
#include "serve/stream/live_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "input/backoff.h"
#include "input/h264.h"
#include "input/host_clock.h"
#include "output/flv_stream.h"
#include "rtmp/published_media.h"
#include "serve/base/deadlines.h"
#include "serve/base/log.h"
#include "serve/stream/fanout.h"

namespace flvtool {
// The writer's way back into the stream: each piece of output becomes a LiveTag of its own and
// goes to Publish in the same call. Put takes mutex_ through Publish, so the writer must not be
// called with that lock held.
class LiveStream::Sink final : public TagSink {
public:
    explicit Sink(LiveStream& stream) : stream_(stream) {}
    bool Put(Kind kind, bool keyFrame, const uint8_t* data, size_t size, std::string&) override {
        auto tag = std::make_shared<LiveTag>();
        tag->kind = kind;
        tag->keyFrame = keyFrame;
        // The bytes are copied, because the tag is shared with viewers and the cache and outlives
        // this call.
        tag->bytes.assign(data, data + size);
        if (kind != Kind::Header) {
            tag->ms = TagTime(tag->bytes.data());
            // The tag's time less the gaps the timeline has counted so far: at 10000 ms with 400
            // ms of gaps, flowMs is 9600. The stream header skips this, as it is not a single
            // timed tag.
            tag->flowMs = tag->ms - stream_.timeline_.gapsMs();
        }
        stream_.Publish(tag);
        return true;
    }

private:
    LiveStream& stream_;
};

// Members are built in the order the class declares them, not in the order of this list. options_
// comes before cache_, so the cache's limits are read from the stored options after the move. Sink
// only keeps the reference here, so it may be given a stream that is still being built.
LiveStream::LiveStream(std::string name, std::string input, StreamOptions options)
    : name_(std::move(name)),
      input_(std::move(input)),
      options_(std::move(options)),
      sink_(new Sink(*this)),
      cache_(options_.gopCacheMaxBytes, options_.gopCacheMaxTags) {}

LiveStream::~LiveStream() { Stop(); }

void LiveStream::Log(const std::string& what) const { LogLine(name_ + ": " + what); }

void LiveStream::Start() {
    thread_.Start([this] { Run(); });
}

// Only asks: Run sees it between packets, after an open, or when a Sleep is cut short. Join is
// what waits for the thread.
void LiveStream::Stop() { thread_.RequestStop(); }

bool LiveStream::Join(std::chrono::milliseconds timeout) { return thread_.Join(timeout); }

bool LiveStream::Sleep(std::chrono::steady_clock::duration d) { return thread_.Sleep(d); }

// The source thread's loop: open, play to the end, then decide by the kind of input. A URL is
// opened again after a backoff, a regular file is played again at once with --loop and otherwise
// ends the stream, and anything else, such as a pipe, ends it too. Every way out of the loop leads
// to End, so viewers and listeners are told whatever the cause.
void LiveStream::Run() {
    using std::chrono::milliseconds;
    const bool retry = IsUrl(input_);
    const bool regular = IsRegularFile(input_);
    Backoff backoff(kSourceBackoff);
    bool first = true;
    while (!thread_.stopping()) {
        std::string error;
        std::unique_ptr<PacketSource> source = OpenInput(input_, options_.input, error);
        // Opening can take a while; a stop asked for meanwhile must not be logged as a failure or
        // counted as a reconnect.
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
        LogWarnings(source->warnings);
        // A file played again at its end is a loop, not a reconnect: an
        // alert on reconnects must not fire at every one.
        const bool looped = !first && regular && options_.loop;
        // Counted under the lock because Status reads both counters from other threads. The first
        // opening counts as neither.
        if (!first) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++(looped ? loops_ : reconnects_);
        }
        if (first) {
            Log("source connected");
        } else if (looped) {
            if (loops_ == 1) Log("played to its end: it plays again at each end (--loop)");
        } else {
            restartLog_.Log(name_ + ": " +
                            (regular ? "source started again" : "source reconnected"));
        }
        // Remembered so that the backoff is reset only by a session that raised the tag count. A
        // source that connects and then gives nothing keeps its growing waits instead of being
        // reopened at the shortest one.
        const uint64_t before = counts_.tags;
        const bool go = Play(*source, regular, first);
        first = false;
        // Play gives false when stopped or when the tracks could not be begun or resumed; neither
        // is tried again.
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

// Runs one opened source. The tracks are settled first, then the timeline is told of the new
// session, and only then are packets taken, since Take relies on the writer, the timeline and
// waitKey_ all being ready.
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
    // A source that is not a regular file is Live at every session; a regular file is File the
    // first time and FileAgain at each replay.
    timeline_.NewSession(!regular ? Timeline::Source::Live
                         : first  ? Timeline::Source::File
                                  : Timeline::Source::FileAgain);
    MediaPacket packet;
    for (;;) {
        if (thread_.stopping()) return false;
        const PacketSource::Result got = source.Next(packet, error);
        LogWarnings(source.warnings);
        if (got == PacketSource::Result::End) return true;
        if (got == PacketSource::Result::Error) {
            Log(error);
            // A read error counts as the end of this source, not of the stream: Run then
            // reconnects a URL or replays a looped file.
            return true;
        }
        if (!Take(packet)) return false;
    }
}

// Sets up the writer and the tracks the stream keeps for its whole life; Resume later fits other
// sources to them. The locked block ends before WriteHeader because the header goes out through
// Publish, which locks mutex_ itself.
template <typename Tracks>
bool LiveStream::Begin(Tracks& source, std::string& error) {
    writer_.reset(new TagWriter(*sink_, counts_));
    // For tests of what a stream served for weeks goes through (FLV's time
    // passes 2^31 ms after 24.8 days, 2^32 after 49.7): its timeline starts
    // that many milliseconds on.
    if (const char* start = std::getenv("FLVPACK_TEST_TIMELINE_START_MS")) {
        writer_->SetTimeOffset(std::strtoll(start, nullptr, 10));
    }
    {
        // (Under the lock: a viewer or a pusher joining reads them.)
        std::lock_guard<std::mutex> lock(mutex_);
        hasVideo_ = source.video() != nullptr;
        hasAudio_ = source.audio() != nullptr;
        cache_.SetVideo(hasVideo_);
        meter_.SetTracks(source.video(), source.audio());
        if (hasVideo_) meter_.SetPicture(source.video()->width, source.video()->height);
    }
    return writer_->WriteHeader(source.video(), source.audio(), error);
}

// Fits a later source to the running stream without a new writer, so tags go on from the
// timeline's end. A track the stream did not begin with is dropped before the writer sees it: an
// audio-only stream stays audio-only even if the source now has video.
template <typename Tracks>
bool LiveStream::Resume(Tracks& source, std::string& error) {
    // The stream keeps the tracks it began with.
    if (!hasVideo_ && source.video() != nullptr) source.DropVideo();
    if (!hasAudio_ && source.audio() != nullptr) source.DropAudio();
    if (!writer_->ChangeTracks(source.video(), source.audio(), timeline_.end(), input_, error)) {
        return false;
    }
    if (hasVideo_ && source.video() != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compared before SetPicture overwrites the old size, so the line is logged only when the
        // size differs.
        if (meter_.width() != source.video()->width || meter_.height() != source.video()->height) {
            parameterLog_.Log(name_ +
                              ": parameters changed: " + std::to_string(source.video()->width) +
                              "x" + std::to_string(source.video()->height));
        }
        meter_.SetPicture(source.video()->width, source.video()->height);
    }
    return true;
}

// The order of steps matters: place the packet, wait until it is due, apply the key-frame wait,
// then the timeline's verdict, then write. A frame that is left out still returns true, since only
// an interrupted wait ends the session.
bool LiveStream::Take(MediaPacket& packet) {
    const Timeline::Placed placed =
        timeline_.Place(packet.video, packet.dts, packet.pts, std::chrono::steady_clock::now());
    if (placed.jumped) {
        jumpLog_.Log(name_ + ": source time jumped by " + std::to_string(placed.jumpMs) +
                     " ms; going on from the stream's time");
    }
    // Video starts afresh after a remap. The check comes further down, so if this very packet is a
    // key frame it clears the wait again and goes out; a P-frame is left out, and so are those
    // after it until a key frame.
    if (placed.remapped && packet.video) waitKey_ = true;
    const auto now = std::chrono::steady_clock::now();
    // One wait lasts at most kFrameWaitMax, however far ahead the due time lies; the frame then
    // goes on early. A frame already due does not wait.
    if (placed.due > now && !Sleep(std::min<std::chrono::steady_clock::duration>(
                                placed.due - now, deadlines::kFrameWaitMax))) {
        return false;
    }
    // Video that cannot be decoded (P-frames before the first key frame)
    // is not sent; audio goes on.
    if (waitKey_ && packet.video) {
        if (!packet.keyFrame) return true;
        waitKey_ = false;
    }
    if (!placed.keep) {
        // Set even if this was the key frame that has just ended the wait: frames after it depend
        // on a picture no viewer got.
        if (packet.video) waitKey_ = true;  // what follows would refer to it
        return true;
    }
    std::string error;
    if (!writer_->Write(packet, placed.dts, placed.pts, input_, error)) {
        frameLog_.Log(name_ + ": " + error + "; going on at the next key frame");
        // Any failed write, of audio too, makes video wait for a key frame; in a stream without
        // video the flag stays false.
        waitKey_ = hasVideo_;
        return true;
    }
    // Reached only by frames that were written, so those left out above do not move the timeline
    // on.
    timeline_.Written(packet.video, placed.dts, packet.duration, std::chrono::steady_clock::now());
    return true;
}

// What a reader notices as it goes (units left out, say), rate-limited.
void LiveStream::LogWarnings(std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    for (const std::string& w : warnings) warningLog_.Log(name_ + ": warning: " + w);
    warnings.clear();
}

// One tag from the writer may send out none, itself, or held sequence headers followed by itself.
// Caching, the header change and the posting to all fan-outs and listeners happen under a single
// lock: a viewer joining before it gets these tags live, one joining after it finds them in its
// join point, and none sees the new GOP with the old header.
void LiveStream::Publish(const std::shared_ptr<LiveTag>& tag) {
    GopCache::Taken taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tag->media()) meter_.Measure(*tag);
        taken = cache_.Take(tag, out_);
        if (taken.released > 0) {
            TakeSizeLocked();
            // A later viewer gets the header with the new sequence headers.
            auto header = std::make_shared<LiveTag>();
            header->kind = LiveTag::Kind::Header;
            header->bytes = writer_->CurrentHeader();
            cache_.SetHeader(std::move(header));
        }
        for (const auto& t : out_) {
            for (auto& f : fanouts_) f->Post(t);
            for (TagListener* l : listeners_) l->Offer(t);
        }
        // out_ is a member, so it must be emptied here or the next tag would send these again.
        out_.clear();
    }
    // The log lines use the local copy in `taken`, so logging does not hold up the network
    // threads.
    if (taken.released > 0) {
        parameterLog_.Log(name_ + ": parameters changed: new sequence header at " +
                          std::to_string(tag->ms) + " ms");
    }
    if (taken.overflowed) {
        gopLog_.Log(name_ + ": the GOP is longer than the cache (" +
                    std::to_string(taken.heldTags) + " tags, " + std::to_string(taken.heldBytes) +
                    " bytes): viewers joining now see the picture from the next key frame");
    }
}

// The picture size of new parameter sets, from the writer's header, for
// the statistics; under mutex_.
void LiveStream::TakeSizeLocked() {
    uint32_t width = 0, height = 0;
    // When the writer can give no size, the meter keeps the one it had.
    if (writer_->PictureSize(width, height)) meter_.SetPicture(width, height);
}

bool LiveStream::PublishBegin(const PublishLease* owner, size_t thread, PublishedMedia& tracks,
                              const std::string& over, std::string& error,
                              std::function<void()> close) {
    return PublishBeginWith(owner, thread, tracks, over, error, std::move(close));
}

bool LiveStream::PublishBegin(const PublishLease* owner, size_t thread, PacketSource& tracks,
                              const std::string& over, std::string& error,
                              std::function<void()> close,
                              std::function<bool(PublisherLink&)> link) {
    // PublishBeginWith takes publishMutex_ itself and clears the former publisher's link, so the
    // new link is set after it, under a lock taken anew.
    if (!PublishBeginWith(owner, thread, tracks, over, error, std::move(close))) return false;
    std::lock_guard<std::mutex> lock(publishMutex_);
    publishLink_ = std::move(link);
    return true;
}

// Makes `owner` the current publisher, which shuts out the one before it: from here on its frames
// and its pause fail the owner check. The first publisher begins the stream, later ones resume it.
// Begin and Resume lock mutex_ themselves, so it is taken only in short blocks around them.
template <typename Tracks>
bool LiveStream::PublishBeginWith(const PublishLease* owner, size_t thread, Tracks& tracks,
                                  const std::string& over, std::string& error,
                                  std::function<void()> close) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    publishOwner_ = owner;
    publisherThread_ = thread;
    publishClose_ = std::move(close);
    publishLink_ = nullptr;
    publishLast_ = std::chrono::steady_clock::now();
    const bool first = !publishStarted_;
    if (!(first ? Begin(tracks, error) : Resume(tracks, error))) return false;
    if (!first) {
        std::lock_guard<std::mutex> stats(mutex_);
        ++reconnects_;
        for (TagListener* l : listeners_) l->SourceRestarted();
    }
    // Set only after the tracks were accepted: if the first publisher fails, its frames are
    // ignored and the next one still goes through Begin.
    publishStarted_ = true;
    {
        std::lock_guard<std::mutex> stats(mutex_);
        state_ = "live";
    }
    // A new session on the stream's timeline, from the next key frame.
    waitKey_ = hasVideo_;
    timeline_.NewSession(Timeline::Source::Live);
    Log(std::string(first ? "published" : "published again") +
        (over.empty() ? "" : " over " + over));
    LogWarnings(tracks.warnings);
    return true;
}

void LiveStream::PublishFrame(const PublishLease* owner, MediaPacket& packet) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (owner != publishOwner_ || !publishStarted_) return;
    publishLast_ = std::chrono::steady_clock::now();
    // Frames of a track the stream did not begin with are left out, but they have already renewed
    // publishLast_, so the publisher does not count as idle.
    if ((packet.video && !hasVideo_) || (!packet.video && !hasAudio_)) return;
    Take(packet);
}

// Leaves publishStarted_ set, so the next publisher resumes this stream. A late pause from a lease
// that has been taken over does nothing, and cannot cut off its successor.
void LiveStream::PublishPause(const PublishLease* owner) {
    std::lock_guard<std::mutex> lock(publishMutex_);
    if (owner != publishOwner_) return;
    publishOwner_ = nullptr;
    publishClose_ = nullptr;
    publishLink_ = nullptr;
    publishLast_ = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> stats(mutex_);
    state_ = "reconnecting";
}

// The callback is copied under the lock and called outside it, so that closing may lead to
// PublishPause, which takes publishMutex_, without a deadlock.
bool LiveStream::ClosePublisher() {
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> lock(publishMutex_);
        close = publishClose_;
    }
    if (!close) return false;
    close();
    return true;
}

// Called outside the lock for the same reason: a viewer that closes ends in Leave, which takes
// mutex_. A viewer whose close function is not set yet gives false, like an unknown id.
bool LiveStream::CloseViewer(uint64_t id) {
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& v : viewers_) {
            if (v->id == id) close = v->close;
        }
    }
    if (!close) return false;
    close();
    return true;
}

void LiveStream::PublishEnd() {
    {
        std::lock_guard<std::mutex> lock(publishMutex_);
        publishOwner_ = nullptr;
        publishClose_ = nullptr;
        publishLink_ = nullptr;
    }
    Log("publisher gone; stream ended");
    End();
}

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

// Setting ended_ and telling the fan-outs and listeners are one step under mutex_. Whoever joins
// later learns of the end from JoinPoint::ended, as it was not there to be told.
void LiveStream::End() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    state_ = "ended";
    for (auto& f : fanouts_) f->PostEnd();
    for (TagListener* l : listeners_) l->StreamEnded();
}

JoinPoint LiveStream::Listen(TagListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(listener);
    return JoinPointLocked();
}

// Listeners are called under mutex_, so once this returns no call into the listener is running or
// will follow, and it may be destroyed. It also means a listener must not unlisten from inside one
// of its own callbacks.
void LiveStream::Unlisten(TagListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

JoinPoint LiveStream::Listen(TagListener* listener, const std::shared_ptr<ViewerStats>& watcher) {
    watcher->id = NextViewerId();
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(listener);
    if (!ended_) viewers_.push_back(watcher);
    return JoinPointLocked();
}

void LiveStream::Unlisten(TagListener* listener, const std::shared_ptr<ViewerStats>& watcher) {
    Unlisten(listener);
    Leave(watcher);
}

TagPtr LiveStream::CurrentHeader() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_.header();
}

uint64_t LiveStream::NextViewerId() {
    // One counter for all streams, starting at 1, so an id names a single viewer even across
    // streams.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

JoinPoint LiveStream::JoinPointLocked() const {
    JoinPoint at;
    at.header = cache_.header();
    at.gop = cache_.gop();
    at.seq = cache_.seq();
    at.ended = ended_;
    // Before there is a header the tracks are not known yet, so video is assumed; afterwards
    // hasVideo_ decides.
    at.hasVideo = hasVideo_ || !cache_.header();
    return at;
}

JoinPoint LiveStream::Join(const std::shared_ptr<ViewerStats>& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) viewers_.push_back(stats);
    return JoinPointLocked();
}

// Reserves a place in the fan-out, takes the join point, and only then builds the viewer. Each
// early return undoes just what has been done by then, and comes before anything is moved out of
// `setup`, so the caller still has its link.
std::shared_ptr<Viewer> LiveStream::Attach(size_t thread, ViewerSetup& setup) {
    Fanout& fanout = *fanouts_[thread];
    // Counted before the join point is taken, so that the source posts to
    // this thread every tag after it.
    fanout.Reserve();
    setup.stats->protocol = Viewer::Protocol(setup.framing, setup.link.secure());
    setup.stats->id = NextViewerId();
    const JoinPoint at = Join(setup.stats);
    // Join does not list a viewer of an ended stream, so only the reservation is given back here;
    // below, the viewer is listed already and has to leave as well.
    if (at.ended) {
        fanout.Release();
        return nullptr;
    }
    if (fanout.ended()) {  // the server is stopping
        fanout.Release();
        Leave(setup.stats);
        return nullptr;
    }
    // The viewer holds the stream through its way out: an ended stream
    // lives while it is viewed.
    auto leave = [self = shared_from_this(), &fanout, stats = setup.stats,
                  left = std::move(setup.left)](Viewer* viewer) {
        // The captured `self` also keeps `fanout` valid, since the stream holds its fan-outs. The
        // figures are added to the totals before `left` is called with them.
        self->Leave(stats);
        if (left) left(*stats);
        fanout.Remove(viewer);
    };
    auto viewer = std::make_shared<Viewer>(std::move(setup.link), fanout.limits(), name_,
                                           setup.framing, std::move(setup.head), setup.stats,
                                           std::move(setup.slot), std::move(leave));
    Log("viewer " + setup.stats->address + " joined" +
        (setup.framing == Viewer::Framing::WebSocket ? " (WebSocket)"
         : setup.framing == Viewer::Framing::Rtmp    ? " (RTMP)"
                                                     : "") +
        (viewer->secure() ? " over TLS" : "") +
        (at.gop.empty() ? "" : ", " + std::to_string(at.gop.size()) + " cached tags"));
    {
        // The stats are already listed, so CloseViewer may be reading `close` on another thread.
        // The pointer is weak because the viewer holds these stats through its leave function, and
        // a shared one would keep both alive for good.
        std::lock_guard<std::mutex> lock(mutex_);
        setup.stats->close = [weak = std::weak_ptr<Viewer>(viewer)] {
            if (auto v = weak.lock()) v->CloseSoon("closed by the control API");
        };
    }
    if (setup.rtmpReader) {
        viewer->AdoptRtmp(std::move(*setup.rtmpReader), std::move(setup.rtmpEnd));
    }
    fanout.Add(viewer);
    viewer->Start(at);
    return viewer;
}

size_t LiveStream::ViewerThread(size_t accepted) const {
    const size_t publisher = publisherThread_.load();
    // Without a publisher on one of the fan-outs' threads the viewer stays where it was accepted:
    // with 4 fan-outs, only threads 0 to 3 go on to the placement.
    if (publisher >= fanouts_.size()) return accepted;
    return ViewerPlacement::Thread(accepted, publisher, fanouts_[publisher]->members());
}

asio::io_context& LiveStream::context(size_t thread) { return fanouts_[thread]->context(); }

void LiveStream::SetIngestWait(uint32_t ms) {
    for (auto& fanout : fanouts_) fanout->SetIngestWait(ms);
}

// Adding the figures and removing the viewer under one lock keeps the totals steady: with 1000
// bytes departed and 500 sent by this viewer, Status gives 1500 both before and after.
void LiveStream::Leave(const std::shared_ptr<ViewerStats>& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Its figures stay in the stream's totals (counters never go back).
    departedBytes_ += stats->bytesSent.load();
    departedDrops_ += stats->framesDropped.load();
    departedBehind_.Add(stats->behind());
    viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), stats), viewers_.end());
}

StreamStatus LiveStream::Status() const {
    StreamStatus s;
    // The publisher's link first, outside the locks (libsrt's figures).
    std::function<bool(PublisherLink&)> link;
    {
        std::lock_guard<std::mutex> lock(publishMutex_);
        link = publishLink_;
    }
    // A link that reports it is gone may have filled in part of the figures, so they are reset to
    // the defaults.
    if (link && !link(s.publisher)) s.publisher = PublisherLink{};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    s.name = name_;
    s.input = input_;
    s.state = state_;
    meter_.Fill(s);
    s.reconnects = reconnects_;
    s.loops = loops_;
    s.uptimeSeconds = std::chrono::duration<double>(now - started_).count();
    // Totals start from the viewers gone, and the loop adds those still here.
    s.sentBytes = departedBytes_;
    s.droppedFrames = departedDrops_;
    s.behind = departedBehind_;
    for (const auto& v : viewers_) {
        s.sentBytes += v->bytesSent.load();
        s.droppedFrames += v->framesDropped.load();
        s.behind.Add(v->behind());
        s.viewers.push_back({v->id, v->address, v->protocol, v->bytesSent.load(),
                             v->framesDropped.load(), v->behindMs.load(),
                             std::chrono::duration<double>(now - v->joined).count()});
    }
    return s;
}

}  // namespace flvtool
