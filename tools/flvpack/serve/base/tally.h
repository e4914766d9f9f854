// The server's own figures for /metrics: the connections it holds, and the
// ones it refused, by reason. Written from any thread.
#ifndef FLVPACK_TOOLS_SERVE_TALLY_H
#define FLVPACK_TOOLS_SERVE_TALLY_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace flvtool {

enum class Refusal {
    MaxConnections,  // an HTTP(S) connection over --max-connections: 503
    MaxPublishers,   // an RTMP(S) connection over --max-publishers
    Unauthorized,    // a publish with a wrong or missing key, or from where none is taken
    BadName,         // a publish under a name that is not one, or already taken
    Backend,         // a publish or a play the backend refused (or did not answer)
    PlayToken,       // a play without a good token (--play-secret)
    ApiToken,        // a control API request without the token
    StatsAddress,    // /streams, /metrics or the API from an address not allowed
};
constexpr size_t kRefusals = 8;
// The label values, in that order.
constexpr const char* kRefusalNames[kRefusals] = {
    "max_connections", "max_publishers", "unauthorized", "bad_name",
    "backend",         "play_token",     "api_token",    "stats_address"};

struct Tally {
    std::atomic<size_t> connections{0};  // HTTP(S) and WebSocket, viewers included
    std::atomic<size_t> publishers{0};   // RTMP(S)
    std::atomic<size_t> refusing{0};     // RTMP(S) over the cap, being refused
    std::array<std::atomic<uint64_t>, kRefusals> refused{};
    // Recording: files completed, and recordings the disk stopped.
    std::atomic<uint64_t> recordedFiles{0};
    std::atomic<uint64_t> recordFailures{0};

    void Refused(Refusal why) {
        refused[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    }
};

}  // namespace flvtool

#endif
