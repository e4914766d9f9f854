// What a viewer is allowed and what the statistics pages show of it and
// of its stream.
#ifndef FLVPACK_TOOLS_SERVE_VIEWER_STATS_H
#define FLVPACK_TOOLS_SERVE_VIEWER_STATS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flvtool {

// How much a viewer may fall behind before it is cut back to a key frame,
// and how long it may stall before it is closed.
struct ViewerLimits {
    uint32_t maxDelayMs = 2000;
    size_t maxQueueBytes = 4u << 20;
    uint32_t stallMs = 20000;
    // The write budget: each viewer's tags are gathered for up to this much
    // of the stream's time (or kMaxHeldBytes) and written at once, so that
    // a viewer costs a few writes a second rather than one per tag; 0
    // writes each tag as it comes. A joiner's cached GOP goes out at once.
    uint32_t latencyMs = 0;
};

// How far viewers are behind the live edge, as a histogram: the upper
// bounds of its buckets in ms (and one more, for the rest).
constexpr int64_t kBehindBoundsMs[] = {100, 250, 500, 1000, 2000, 5000, 10000};
constexpr size_t kBehindBuckets = sizeof kBehindBoundsMs / sizeof kBehindBoundsMs[0] + 1;

// The histogram's counts, each observation in one bucket (not cumulative).
struct BehindCounts {
    std::array<uint64_t, kBehindBuckets> buckets{};
    uint64_t sumMs = 0;
    void Add(const BehindCounts& other) {
        for (size_t i = 0; i < kBehindBuckets; ++i) buckets[i] += other.buckets[i];
        sumMs += other.sumMs;
    }
};

// The ways a viewer can watch, as /streams and /metrics name them: HTTP
// (a body or chunks), WebSocket and RTMP play, each in the clear or over
// TLS; MPEG-TS over SRT.
constexpr const char* kViewerProtocols[] = {"http", "https", "ws", "wss", "rtmp", "rtmps", "srt"};

// What the statistics pages show of a viewer; the counters are written on
// the viewer's thread and read on any.
struct ViewerStats {
    std::string address;
    // How it watches: one of kViewerProtocols, set before it joins.
    const char* protocol = "http";
    uint64_t id = 0;  // unique in the server's run, set before it joins
    // Closes the viewer from any thread (the control API); set once it
    // exists, under its stream's lock.
    std::function<void()> close;
    std::chrono::steady_clock::time_point joined = std::chrono::steady_clock::now();
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> framesDropped{0};
    std::atomic<int64_t> behindMs{0};  // live edge minus the last tag sent
    // Each check of the viewer (4 a second) observes behindMs.
    std::array<std::atomic<uint64_t>, kBehindBuckets> behindBuckets{};
    std::atomic<uint64_t> behindSumMs{0};

    void ObserveBehind(int64_t ms) {
        size_t i = 0;
        while (i + 1 < kBehindBuckets && ms > kBehindBoundsMs[i]) ++i;
        behindBuckets[i].fetch_add(1, std::memory_order_relaxed);
        behindSumMs.fetch_add(static_cast<uint64_t>(ms > 0 ? ms : 0), std::memory_order_relaxed);
    }
    BehindCounts behind() const {
        BehindCounts c;
        for (size_t i = 0; i < kBehindBuckets; ++i) c.buckets[i] = behindBuckets[i].load();
        c.sumMs = behindSumMs.load();
        return c;
    }
};

// A publisher's link, where its protocol tells it: a caller over SRT,
// libsrt's figures since it connected.
struct PublisherLink {
    std::string protocol;  // "srt"; empty: nothing said
    std::string address;
    double rttMs = 0, receiveMbps = 0;
    uint64_t receivedPackets = 0, lostPackets = 0, retransmittedPackets = 0, droppedPackets = 0;
    int receiveBufferMs = 0;  // what waits in the receiver's buffer
};

struct StreamStatus {
    std::string name, input, state;
    std::string videoCodec, audioCodec;  // empty: no such track
    uint32_t width = 0, height = 0;
    double frameRate = 0, bitsPerSecond = 0;  // over the latest GOP
    uint32_t gopFrames = 0, gopMs = 0;
    double uptimeSeconds = 0;
    uint64_t reconnects = 0;
    uint64_t loops = 0;  // (--loop) times a file started again at its end
    // Over every viewer the stream has had, those gone included.
    uint64_t sentBytes = 0, droppedFrames = 0;
    BehindCounts behind;
    struct Viewer {
        uint64_t id;
        std::string address;
        const char* protocol;
        uint64_t bytesSent, framesDropped;
        int64_t behindMs;
        double seconds;
    };
    std::vector<Viewer> viewers;
    // Its HLS: the players (addresses) that asked for any of it in the
    // last three target durations, and the requests for it.
    uint64_t hlsViewers = 0, hlsRequests = 0;
    PublisherLink publisher;  // its latest publisher's, while it publishes
};

}  // namespace flvtool

#endif
