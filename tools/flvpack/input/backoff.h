// How long to wait before opening something again that failed: a source
// that was lost, an RTMP server that dropped the publication. Waits grow
// from `first` by `factor` up to `cap`, with a little jitter so that many
// clients lost at once do not come back at once; a success starts again
// from `first`.
#ifndef FLVPACK_TOOLS_INPUT_BACKOFF_H
#define FLVPACK_TOOLS_INPUT_BACKOFF_H

#include <chrono>

namespace flvtool {

struct BackoffPolicy {
    double firstSeconds, factor, capSeconds, jitter;
};

// A source that was lost (a camera, a UDP sender): back soon, since its
// viewers wait for it; 0.5 s doubling to 10 s.
constexpr BackoffPolicy kSourceBackoff{0.5, 2.0, 10.0, 0.0};
// A publisher whose RTMP server dropped it, as OBS does: 2 s, then 1.5x
// plus up to 5%, at most 60 s (servers that restart get no storm).
constexpr BackoffPolicy kPublisherBackoff{2.0, 1.5, 60.0, 0.05};

class Backoff {
public:
    explicit Backoff(const BackoffPolicy& policy) : policy_(policy) {}
    double Next();  // seconds to wait before the next attempt
    std::chrono::milliseconds NextMs() {
        return std::chrono::milliseconds(static_cast<long long>(Next() * 1000 + 0.5));
    }
    void Reset() { wait_ = 0; }

private:
    BackoffPolicy policy_;
    double wait_ = 0;
};

}  // namespace flvtool

#endif
