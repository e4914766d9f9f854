// One live stream: a source read on a thread of its own, packed by its own
// packet manager, and handed tag by tag to the viewers on every network
// thread.
//
// What a viewer that joins gets, at once: the stream header as the manager
// has it now (GetHeader), then the cached GOP: the latest key frame and
// everything after it, as it came. A change of parameter sets is a cut:
// its sequence header goes out right before the next key frame, and the
// cache (and the header a later viewer gets) starts again there
// (serve/stream/gop_cache.h); the times come from serve/stream/timeline.h.
//
// Threads and locks. The writing side (the writer, the timeline, the
// key-frame wait) belongs to whoever feeds the stream: the source thread
// of a stream named on the command line, or, for a published stream, the
// publisher's network thread under publishMutex_. What the network threads
// read (the cache, the meter, the viewers and listeners, the state) is
// under mutex_. The order is publishMutex_, then mutex_, then a fan-out's
// inbox lock (Fanout::Post under mutex_); no lock is taken the other way.
#ifndef FLVPACK_TOOLS_SERVE_LIVE_STREAM_H
#define FLVPACK_TOOLS_SERVE_LIVE_STREAM_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/open_input.h"
#include "output/tag_writer.h"
#include "serve/base/log.h"
#include "serve/base/worker_thread.h"
#include "serve/stream/gop_cache.h"
#include "serve/stream/join_point.h"
#include "serve/stream/live_tag.h"
#include "serve/stream/stream_meter.h"
#include "serve/stream/stream_options.h"
#include "serve/stream/timeline.h"
#include "serve/stream/viewer.h"
#include "serve/stream/viewer_placement.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

class Fanout;
class PublishLease;
class PublishedMedia;

// Takes the stream's tags on the source thread, as they are published:
// must not block (a push target queues them for a thread of its own).
class TagListener {
public:
    virtual ~TagListener() = default;
    virtual void Offer(const TagPtr& tag) = 0;
    virtual void StreamEnded() = 0;
    // A publisher came back (a new session on the same timeline).
    virtual void SourceRestarted() {}
};

class LiveStream : public std::enable_shared_from_this<LiveStream> {
public:
    LiveStream(std::string name, std::string input, StreamOptions options);
    ~LiveStream();
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;

    const std::string& name() const { return name_; }
    // One fan-out per network thread, given before Start.
    void AddFanout(std::shared_ptr<Fanout> fanout) { fanouts_.push_back(std::move(fanout)); }
    Fanout& fanout(size_t thread) { return *fanouts_[thread]; }

    void Start();

    // The control API: the publisher's connection closed (false: none is
    // publishing), a viewer of the stream closed by its id (false: none).
    bool ClosePublisher();
    bool CloseViewer(uint64_t id);
    // The publisher did not come back: the viewers' streams end.
    void PublishEnd();
    // Milliseconds since the latest frame from a publisher, or since its
    // publisher left.
    int64_t publishIdleMs() const;
    bool publishLive() const;
    // Ends the source (at a frame boundary) and the stream.
    void Stop();
    // Waits for the source thread; false when it is still blocked in a
    // read after `timeout` (standard input that sends nothing).
    bool Join(std::chrono::milliseconds timeout);

    // A viewer of network thread `thread` joins: from its join point
    // (serve/stream/join_point.h), then live through that thread's fan-out, which
    // it leaves when it closes; said in the log. On that thread. Null,
    // with `setup` left as it was, when the stream has ended or the server
    // is stopping.
    struct ViewerSetup {
        Link link;
        Viewer::Framing framing;
        std::string head;  // the HTTP response head
        std::shared_ptr<ViewerStats> stats;
        ConnectionSlot slot;
        // An RTMP player's: the reader of what it sends, as its session
        // left it.
        std::unique_ptr<ChunkReader> rtmpReader;
        std::vector<uint8_t> rtmpEnd;  // and what it is told at the stream's end
        // Called once as the viewer leaves, with its figures (the
        // backend's --on-stop).
        std::function<void(const ViewerStats&)> left;
    };
    std::shared_ptr<Viewer> Attach(size_t thread, ViewerSetup& setup);
    // The network thread that should serve a viewer accepted on
    // `accepted` (serve/stream/viewer_placement.h), and that thread's loop.
    size_t ViewerThread(size_t accepted) const;
    asio::io_context& context(size_t thread);
    // How long its publisher's packets may wait to be read (its fan-outs
    // cut their batches that much earlier).
    void SetIngestWait(uint32_t ms);
    // A listener's join point; it then gets every later tag.
    JoinPoint Listen(TagListener* listener);
    void Unlisten(TagListener* listener);
    // A listener that is a viewer (an SRT receiver): `watcher` is listed
    // among the stream's viewers (its id given here; `watcher->close`, set
    // before, closes it from the control API) until it unlistens.
    JoinPoint Listen(TagListener* listener, const std::shared_ptr<ViewerStats>& watcher);
    void Unlisten(TagListener* listener, const std::shared_ptr<ViewerStats>& watcher);
    // The header a viewer joining now would get (null before the source).
    TagPtr CurrentHeader() const;

    StreamStatus Status() const;

private:
    // A stream published to the server (RTMP ingest) has no thread of its
    // own: its publisher hands over the tracks and then each frame, on its
    // network thread, through its lease (serve/stream/publish_lease.h); a
    // publisher that comes back (or takes over) goes on with the same
    // stream. Calls from another lease than the latest are ignored.
    friend class PublishLease;
    // `over`: how it came, for the log ("" RTMP, "RTMPS", "SRT"); the
    // tracks of an RTMP publisher, or of a demuxed source (SRT's MPEG-TS).
    bool PublishBegin(const PublishLease* owner, size_t thread, PublishedMedia& tracks,
                      const std::string& over, std::string& error, std::function<void()> close);
    // `link`: the publisher's link figures for the statistics, from any
    // thread (false once the link is gone).
    bool PublishBegin(const PublishLease* owner, size_t thread, PacketSource& tracks,
                      const std::string& over, std::string& error, std::function<void()> close,
                      std::function<bool(PublisherLink&)> link);
    template <typename Tracks>
    bool PublishBeginWith(const PublishLease* owner, size_t thread, Tracks& tracks,
                          const std::string& over, std::string& error, std::function<void()> close);
    void PublishFrame(const PublishLease* owner, MediaPacket& packet);
    void PublishPause(const PublishLease* owner);  // the publisher is gone, for now

    class Sink;
    void Run();
    // One opened source, to its end; false when the stream must end.
    bool Play(PacketSource& source, bool regularFile, bool first);
    // The tracks of the first source, or of a later one (a PacketSource,
    // or a publisher's PublishedMedia).
    template <typename Tracks>
    bool Begin(Tracks& source, std::string& error);
    template <typename Tracks>
    bool Resume(Tracks& source, std::string& error);
    // Places a frame on the timeline and writes it (video from a key
    // frame); false when stopped while a file's frame waits for its time.
    bool Take(MediaPacket& packet);
    void LogWarnings(std::vector<std::string>& warnings);
    void Publish(const std::shared_ptr<LiveTag>& tag);
    void TakeSizeLocked();
    JoinPoint JoinPointLocked() const;  // under mutex_
    JoinPoint Join(const std::shared_ptr<ViewerStats>& stats);
    static uint64_t NextViewerId();  // unique in the server's run
    void Leave(const std::shared_ptr<ViewerStats>& stats);
    void End();
    bool Sleep(std::chrono::steady_clock::duration d);  // false when stopped
    void Log(const std::string& what) const;

    const std::string name_, input_;
    const StreamOptions options_;
    std::vector<std::shared_ptr<Fanout>> fanouts_;

    // The writing side's (the source thread, or the publisher under
    // publishMutex_).
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<TagWriter> writer_;
    TagCounts counts_;
    Timeline timeline_;
    // Lines a source can cause at any rate.
    LogLimiter parameterLog_, frameLog_, jumpLog_, warningLog_, restartLog_, gopLog_;
    bool waitKey_ = true;                       // video: nothing goes out before a key frame
    bool hasVideo_ = false, hasAudio_ = false;  // set under mutex_: joiners read them

    // Shared with the network threads, under mutex_.
    mutable std::mutex mutex_;
    GopCache cache_;
    std::vector<std::shared_ptr<LiveTag>> out_;  // the tags a writer's tag sends out
    bool ended_ = false;
    std::string state_ = "connecting";
    StreamMeter meter_;
    uint64_t reconnects_ = 0;
    uint64_t loops_ = 0;  // a file of --loop played again from its start
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<ViewerStats>> viewers_;
    uint64_t departedBytes_ = 0, departedDrops_ = 0;  // of the viewers gone
    BehindCounts departedBehind_;
    std::vector<TagListener*> listeners_;

    // A published stream's: the latest publisher and its session.
    mutable std::mutex publishMutex_;
    const PublishLease* publishOwner_ = nullptr;
    std::function<void()> publishClose_;
    std::function<bool(PublisherLink&)> publishLink_;
    bool publishStarted_ = false;
    std::atomic<size_t> publisherThread_{kNoThread};  // the latest publisher's
    std::chrono::steady_clock::time_point publishLast_ = std::chrono::steady_clock::now();

    WorkerThread thread_;  // last: the source thread uses the members above
};

}  // namespace flvtool

#endif
