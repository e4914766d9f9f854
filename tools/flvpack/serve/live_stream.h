// One live stream: a source read on a thread of its own, packed by its own
// packet manager, and handed tag by tag to the viewers on every network
// thread.
//
// What a viewer that joins gets, at once: the stream header as the manager
// has it now (GetHeader), then the cached GOP: the latest key frame and
// everything after it, as it came. A change of parameter sets is a cut:
// its sequence header goes out right before the next key frame, and the
// cache (and the header a later viewer gets) starts again there.
#ifndef FLVPACK_TOOLS_SERVE_LIVE_STREAM_H
#define FLVPACK_TOOLS_SERVE_LIVE_STREAM_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/open_input.h"
#include "output/tag_writer.h"
#include "serve/live_tag.h"
#include "serve/log.h"
#include "serve/viewer_stats.h"
#include "serve/worker_thread.h"

namespace flvtool {

class Fanout;

// Takes the stream's tags on the source thread, as they are published:
// must not block (a push target queues them for a thread of its own).
class TagListener {
public:
    virtual ~TagListener() = default;
    virtual void Offer(const TagPtr& tag) = 0;
    virtual void StreamEnded() = 0;
};

struct StreamOptions {
    InputOptions input;
    bool loop = false;  // a file starts again at its end, time running on
    size_t gopCacheMaxBytes = 32u << 20;
    size_t gopCacheMaxTags = 4096;
};

class LiveStream {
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

    // A stream published to the server (RTMP ingest) has no thread of its
    // own: its publisher's connection hands over the tracks and then each
    // frame, on its network thread; a publisher that comes back (or takes
    // over) goes on with the same stream. `owner` names the connection:
    // calls from another than the latest are ignored.
    bool PublishBegin(const void* owner, PacketSource& tracks, std::string& error);
    void PublishFrame(const void* owner, MediaPacket& packet);
    void PublishPause(const void* owner);  // the publisher is gone, for now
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

    // Where a joining viewer starts: the header and the cached GOP (empty
    // before the source has given its first key frame), and the last tag
    // they hold; later tags reach it through its fan-out. Called on the
    // viewer's thread, which then registers with its fan-out before it
    // runs anything else.
    struct JoinPoint {
        TagPtr header;  // null until the source has connected
        std::vector<TagPtr> gop;
        uint64_t seq = 0;
        bool ended = false;
        bool hasVideo = false;
    };
    JoinPoint Join(const std::shared_ptr<ViewerStats>& stats);
    void Leave(const std::shared_ptr<ViewerStats>& stats);
    // The same for a listener, which then gets every later tag.
    JoinPoint Listen(TagListener* listener);
    void Unlisten(TagListener* listener);
    // The header a viewer joining now would get (null before the source).
    TagPtr CurrentHeader() const;

    StreamStatus Status() const;

private:
    class Sink;
    void Run();
    // One opened source, to its end; false when the stream must end.
    bool Play(PacketSource& source, bool regularFile, bool first);
    // Where a source's times land on the stream's timeline: per track
    // (video, audio), from `origin` in the source's clock at `base` on the
    // stream's; both tracks share the session's first mapping until one
    // jumps.
    struct Session {
        struct Map {
            int64_t origin = 0, base = 0, lastDts = 0;
            bool started = false;
            bool jumped = false;  // took a new mapping that the other may follow
        };
        Map map[2];
        int64_t base = 0, origin = 0;
        bool started = false;
        bool regular = false;  // a file, played at its own pace
        // A live source (published, or pulled again after a failure): the
        // session starts where the stream's time is now, real gap included.
        bool realTime = false;
        // A file's pace: the stream time `wallAt` was due at `wallStart`.
        std::chrono::steady_clock::time_point wallStart;
        int64_t wallAt = 0;
    };
    bool Begin(PacketSource& source, std::string& error);   // the first source
    bool Resume(PacketSource& source, std::string& error);  // a later one
    int64_t LoopBase() const;
    // The stream's time now: the latest frame's time plus the real time
    // since it was written (at least where the latest frame ends), so that
    // a source that stopped for a while goes on after the gap it left and
    // the stream's time keeps pace with the clock; on a whole millisecond.
    int64_t RealTimeBase() const;
    void TrackLead(int64_t dts);
    // `base`, or the stream's time now if later (counted in gapsMs_).
    int64_t AfterGap(int64_t base);
    // Jumps, the origin, the file's pace; false when stopped.
    bool Place(const MediaPacket& packet, Session& session);
    void Write(MediaPacket& packet, const Session& session);
    int64_t TrackEnd(int track) const;
    void LogWarnings(PacketSource& source);
    void Publish(const std::shared_ptr<LiveTag>& tag);
    void Measure(const LiveTag& tag);     // the statistics
    void CacheLocked(const TagPtr& tag);  // the GOP cache, under mutex_
    void TakeSize(const LiveTag& sequenceHeader);
    JoinPoint JoinPointLocked() const;  // under mutex_
    void End();
    bool Sleep(std::chrono::steady_clock::duration d);  // false when stopped
    void Log(const std::string& what) const;

    const std::string name_, input_;
    const StreamOptions options_;
    std::vector<std::shared_ptr<Fanout>> fanouts_;

    // The source thread's own.
    std::unique_ptr<Sink> sink_;
    std::unique_ptr<TagWriter> writer_;
    TagCounts counts_;
    int64_t lastEnd_ = 0;  // host time where the latest frame ends
    // The stream's time less the clock's, at most, in this window and the
    // one before (RealTimeBase).
    int64_t leadNow_ = 0, leadPrev_ = 0;
    std::chrono::steady_clock::time_point leadWindow_;
    bool written_ = false;
    uint32_t gapsMs_ = 0;  // the real gaps in the timeline (LiveTag::flowMs)
    // Per track (video, audio): where its latest frame ends, and where its
    // first frame came in the latest session, from the session's origin.
    int64_t trackEnd_[2] = {0, 0};
    int64_t trackOffset_[2] = {0, 0};
    bool trackSeen_[2] = {false, false};
    int64_t trackLastDts_[2] = {0, 0};  // the latest frame written
    // Lines a source can cause at any rate.
    LogLimiter parameterLog_, frameLog_, jumpLog_, warningLog_, restartLog_, gopLog_;
    bool waitKey_ = true;  // video: nothing goes out before a key frame
    bool hasVideo_ = false, hasAudio_ = false;
    std::vector<std::shared_ptr<LiveTag>> pendingSequenceHeaders_;
    uint64_t windowBytes_ = 0, windowFrames_ = 0;
    uint32_t windowStartMs_ = 0;
    uint64_t gopFramesSoFar_ = 0;
    uint32_t gopStartMs_ = 0;
    bool windowOpen_ = false;

    // Shared with the network threads, under mutex_.
    mutable std::mutex mutex_;
    TagPtr header_;
    std::vector<TagPtr> gop_;
    size_t gopBytes_ = 0;
    bool gopFull_ = false;
    uint64_t seq_ = 0;
    bool ended_ = false;
    std::string state_ = "connecting";
    std::string videoCodec_, audioCodec_;
    uint32_t width_ = 0, height_ = 0;
    double frameRate_ = 0, bitsPerSecond_ = 0;
    uint32_t gopFrames_ = 0, gopMs_ = 0;
    uint64_t reconnects_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<ViewerStats>> viewers_;
    std::vector<TagListener*> listeners_;

    // A published stream's: the latest publisher and its session.
    mutable std::mutex publishMutex_;
    const void* publishOwner_ = nullptr;
    bool publishStarted_ = false;
    Session publishSession_;
    std::chrono::steady_clock::time_point publishLast_ = std::chrono::steady_clock::now();

    WorkerThread thread_;  // last: the source thread uses the members above
};

}  // namespace flvtool

#endif
