// One SRT receiver of a stream (a caller with m=request: srt-live-transmit,
// FFmpeg, VLC, a relay): the stream as MPEG-TS (serve/srt/ts_muxer.h) on
// the caller's own thread.
//
// It takes the stream's tags as a push target does (serve/push/pusher.h):
// from its join point, the header and the cached GOP, so that it starts at
// a key frame; then each tag as the stream publishes it, into a queue of
// its own bounded as a viewer's is, so that a slow receiver never holds up
// the source. Over the bound the queued frames go and it goes on at the
// next key frame. A new stream header (a publisher back with other
// codecs) starts the program again with its tracks; a new sequence header
// goes to the filter with the next key frame. SRT itself keeps the
// receiver's pace: its sender drops what is later than the latency
// budget.
#ifndef FLVPACK_TOOLS_SERVE_SRT_SRT_PLAYER_H
#define FLVPACK_TOOLS_SERVE_SRT_SRT_PLAYER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/stream/bounded_queue.h"
#include "serve/stream/live_stream.h"
#include "serve/stream/live_tag.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

class SrtPlayer final : public TagListener {
public:
    // `socket`: the caller's SRT socket, connected; `stats`: its figures
    // (bytes sent, frames dropped, how far behind), listed among the
    // stream's viewers while it plays, for /streams, the stop hook and the
    // log.
    SrtPlayer(std::shared_ptr<LiveStream> stream, int socket, const ViewerLimits& limits,
              std::shared_ptr<ViewerStats> stats);
    ~SrtPlayer() override;
    SrtPlayer(const SrtPlayer&) = delete;
    SrtPlayer& operator=(const SrtPlayer&) = delete;

    // Sends until the stream ends, the receiver goes or `stopping` is set;
    // why it ended, for the log.
    std::string Run(const std::atomic<bool>& stopping);

    void Offer(const TagPtr& tag) override;
    void StreamEnded() override;

private:
    void Queue(const TagPtr& tag);  // under mutex_
    bool Send(const uint8_t* data, size_t size);

    const std::shared_ptr<LiveStream> stream_;
    const int socket_;
    const std::shared_ptr<ViewerStats> stats_;

    std::mutex mutex_;
    std::condition_variable wake_;
    BoundedQueue queue_;
    uint64_t skipSeq_ = 0;
    uint32_t liveMs_ = 0;
    bool hasVideo_ = false;
    bool waitKey_ = false;
    bool ended_ = false;
    bool listening_ = false;
    bool joining_ = false;
    std::vector<TagPtr> early_;  // offered while the join point was taken
    const std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace flvtool

#endif
