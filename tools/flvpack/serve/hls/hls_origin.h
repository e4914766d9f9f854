// Every stream's HLS, begun by the first request for it and stopped once
// nobody has asked for it in a while (deadlines::kHlsIdle): a stream that
// nobody plays over HLS costs no more than before. Each run of a stream's
// HLS has a session of its own in its URIs (a new one after a stop), so
// that no URI ever names two contents. Any thread may call it.
#ifndef FLVPACK_TOOLS_SERVE_HLS_ORIGIN_H
#define FLVPACK_TOOLS_SERVE_HLS_ORIGIN_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/hls/hls_stream.h"

namespace flvtool {

class HlsOrigin {
public:
    explicit HlsOrigin(HlsSettings settings);
    ~HlsOrigin();
    HlsOrigin(const HlsOrigin&) = delete;
    HlsOrigin& operator=(const HlsOrigin&) = delete;

    const HlsSettings& settings() const { return settings_; }
    // The stream's HLS, begun now when it has none.
    std::shared_ptr<HlsStream> For(const std::shared_ptr<LiveStream>& stream);
    // Its HLS of that session: null when that run is over.
    std::shared_ptr<HlsStream> Find(const std::shared_ptr<LiveStream>& stream,
                                    const std::string& session);
    // Each stream's HLS players and requests, into its status.
    void Fill(std::vector<StreamStatus>& streams);
    // Once a second: the idle ones stop.
    void Sweep();
    void Stop();

private:
    const HlsSettings settings_;
    std::mutex mutex_;  // what follows
    std::map<const LiveStream*, std::shared_ptr<HlsStream>> streams_;
    uint32_t started_ = 0;
    bool stopped_ = false;
};

// Milliseconds of the steady clock, as HlsStream::Touch takes them.
int64_t HlsNowMs();

}  // namespace flvtool

#endif
