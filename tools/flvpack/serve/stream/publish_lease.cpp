/*
 * Passes a publisher's tracks and frames to its stream under the lease's own address, until End
 * pauses the stream and then runs the callback.
 */
#include "serve/stream/publish_lease.h"

#include <utility>

namespace flvtool {

PublishLease::PublishLease(std::shared_ptr<LiveStream> stream, std::function<void()> ended)
    : stream_(std::move(stream)), onEnd_(std::move(ended)) {}

bool PublishLease::Begin(size_t thread, PublishedMedia& tracks, bool tls, std::string& error,
                         std::function<void()> close) {
    // After End this is true with `error` untouched, so a late call does not look like refused
    // tracks.
    if (ended_) return true;
    return stream_->PublishBegin(this, thread, tracks, tls ? "RTMPS" : "", error, std::move(close));
}

bool PublishLease::Begin(size_t thread, PacketSource& tracks, const std::string& over,
                         std::string& error, std::function<void()> close,
                         std::function<bool(PublisherLink&)> link) {
    if (ended_) return true;
    return stream_->PublishBegin(this, thread, tracks, over, error, std::move(close),
                                 std::move(link));
}

void PublishLease::Frame(MediaPacket& packet) {
    if (!ended_) stream_->PublishFrame(this, packet);
}

void PublishLease::End() {
    if (ended_) return;
    // Set before the calls below, so that an End made from within either returns at once.
    ended_ = true;
    stream_->PublishPause(this);
    if (onEnd_) std::exchange(onEnd_, nullptr)();
}

}  // namespace flvtool
