// Pushes a served stream to an RTMP server while it is served: for
// audiences larger than one machine, an existing RTMP tier multiplies it.
//
// The pusher takes the stream's tags like a viewer (from the cached GOP at
// first, then as they come) into a queue of its own, bounded as a viewer's
// is, and sends them from a thread of its own, so that a slow or lost
// server never holds up the source or the viewers. A lost connection is
// opened again as OBS does, and the stream goes on from the next key frame
// with the current header and times still increasing.
#ifndef FLVPACK_TOOLS_SERVE_PUSHER_H
#define FLVPACK_TOOLS_SERVE_PUSHER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rtmp/rtmp_url.h"
#include "serve/base/worker_thread.h"
#include "serve/stream/bounded_queue.h"
#include "serve/stream/live_stream.h"
#include "serve/stream/live_tag.h"

namespace flvtool {

class RtmpPublisher;

class Pusher final : public TagListener {
public:
    Pusher(std::shared_ptr<LiveStream> stream, RtmpTarget target, const ViewerLimits& limits);
    ~Pusher() override;

    void Start();
    void Stop();
    // False when its thread is still blocked after `timeout`.
    bool Join(std::chrono::milliseconds timeout);

    void Offer(const TagPtr& tag) override;
    void StreamEnded() override;

private:
    void Queue(const TagPtr& tag);
    void Run();
    // One connection: until it fails (true: go on with another) or the
    // stream or the server ends (false).
    bool Session(RtmpPublisher& publisher, bool first);
    bool Sleep(double seconds);
    void Log(const std::string& what) const;
    uint32_t Shifted(uint32_t ms);

    const std::shared_ptr<LiveStream> stream_;  // held: a published stream lives while pushed
    const RtmpTarget target_;

    std::mutex mutex_;
    std::condition_variable wake_;
    BoundedQueue queue_;
    uint32_t liveMs_ = 0;
    uint64_t skipSeq_ = 0;
    bool hasVideo_ = true;
    bool haveHeader_ = false;  // the source has connected
    bool waitKey_ = false;
    bool stop_ = false, ended_ = false;
    uint64_t dropped_ = 0;

    // The pusher thread's own.
    bool haveShift_ = false;
    uint32_t shift_ = 0, lastSent_ = 0;

    WorkerThread thread_;  // last: the body uses the members above
};

}  // namespace flvtool

#endif
