// A live stream's viewers on one network thread. The stream's source
// thread posts each tag once per thread; here it goes to every viewer of
// that thread, which only ever touches it on this thread.
//
// Tags wait in an inbox until the thread comes to them, and then all that
// have come go to each viewer in one write: a busy thread writes more
// per system call instead of falling behind one tag per call.
#ifndef FLVPACK_TOOLS_SERVE_FANOUT_H
#define FLVPACK_TOOLS_SERVE_FANOUT_H

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/stream/live_tag.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

class Viewer;

class Fanout : public std::enable_shared_from_this<Fanout> {
public:
    Fanout(asio::io_context& context, const ViewerLimits& limits)
        : context_(context), limits_(limits), timer_(context), flush_(context) {}

    // From any thread. A tag goes only to a fan-out that has viewers, or
    // one about to: with a thousand streams and a few viewers each, most
    // threads have none of a stream's, and a wake-up per tag per thread
    // was most of the cost.
    void Post(TagPtr tag);
    void PostEnd();
    // A viewer is coming (before it joins the stream, so that no tag after
    // its join point is missed); undone by Remove, or by Release if it
    // does not come after all.
    void Reserve() { members_.fetch_add(1); }
    void Release() { members_.fetch_sub(1); }
    // Its viewers and those coming (from any thread); its thread's loop.
    size_t members() const { return static_cast<size_t>(std::max(0, members_.load())); }
    // How long the stream's packets may wait to be read (serve/net/read_pacer.h):
    // the batches under the budget are cut that much earlier. Any thread.
    void SetIngestWait(uint32_t ms) { ingestWaitMs_ = ms; }
    asio::io_context& context() { return context_; }

    // On this fan-out's thread.
    void Add(std::shared_ptr<Viewer> viewer);
    void Remove(Viewer* viewer);
    // Ctrl-C: every viewer's stream ends at the next tag boundary.
    void EndAll();
    bool ended() const { return ended_; }
    const ViewerLimits& limits() const { return limits_; }
    uint32_t liveMs() const { return liveMs_; }  // the latest frame's flow time (LiveTag)
    // Once the threads are gone: lets go of the viewers.
    void Clear() { viewers_.clear(); }

private:
    // Tags held back under the write budget (ViewerLimits::latencyMs): at
    // most this many bytes of them.
    static constexpr size_t kMaxHeldBytes = 256 * 1024;
    void Drain();
    void PumpAll();
    void Hold(const std::vector<TagPtr>& batch);
    void Sweep();  // stalled viewers, time behind the live edge

    asio::io_context& context_;
    const ViewerLimits limits_;
    asio::steady_timer timer_;
    bool sweeping_ = false;
    bool ended_ = false;
    uint32_t liveMs_ = 0;
    std::vector<std::shared_ptr<Viewer>> viewers_;
    // Delivered to the viewers but not written yet: since which tag's time,
    // how many bytes, and the timer that writes them when the budget runs
    // out in real time (a stream that pauses).
    asio::steady_timer flush_;
    bool held_ = false;
    uint32_t heldFromMs_ = 0;
    size_t heldBytes_ = 0;

    std::atomic<uint32_t> ingestWaitMs_{0};
    std::atomic<int> members_{0};  // viewers, and viewers about to be added
    std::mutex inboxMutex_;
    std::vector<TagPtr> inbox_;  // from the source thread
    bool drainPosted_ = false;
    std::vector<TagPtr> batch_;  // the inbox taken, on this thread
};

}  // namespace flvtool

#endif
