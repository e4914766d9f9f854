// A publisher's hold on its published stream, from the claim its rules
// allowed to the end of its connection: the one way to feed a published
// stream. The stream takes tracks and frames from its latest lease only
// (an encoder that reconnects, or takes a quiet stream over, makes a new
// lease, and the old one's late calls are ignored), and a lease that ends
// pauses the stream, whose grace then runs, and says so exactly once
// (`ended`: the backend told of the publication's end).
//
// Made and used on the publisher's network thread; not copied or moved
// (its address is what the stream compares).
#ifndef FLVPACK_TOOLS_SERVE_PUBLISH_LEASE_H
#define FLVPACK_TOOLS_SERVE_PUBLISH_LEASE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serve/stream/live_stream.h"

namespace flvtool {

class PublishLease {
public:
    PublishLease(std::shared_ptr<LiveStream> stream, std::function<void()> ended);
    ~PublishLease() { End(); }
    PublishLease(const PublishLease&) = delete;
    PublishLease& operator=(const PublishLease&) = delete;

    LiveStream& stream() const { return *stream_; }
    // The publisher's tracks (again, for new parameters in mid-stream):
    // false, with `error`, when the stream cannot take them. `thread`: the
    // publisher's network thread; `tls`: over RTMPS, for the log; `close`
    // closes the publisher's connection from any thread (the control API).
    bool Begin(size_t thread, PublishedMedia& tracks, bool tls, std::string& error,
               std::function<void()> close);
    // The same for the tracks of a demuxed source: a caller over SRT, whose
    // `link` gives the statistics its figures.
    bool Begin(size_t thread, PacketSource& tracks, const std::string& over, std::string& error,
               std::function<void()> close, std::function<bool(PublisherLink&)> link);
    void Frame(MediaPacket& packet);
    // The publisher unpublished or is gone: the stream pauses and `ended`
    // is called; later calls do nothing.
    void End();
    bool ended() const { return ended_; }

private:
    const std::shared_ptr<LiveStream> stream_;
    std::function<void()> onEnd_;
    bool ended_ = false;
};

}  // namespace flvtool

#endif
