// A live stream's viewers on one network thread. The stream's source
// thread posts each tag once per thread; here it goes to every viewer of
// that thread, which only ever touches it on this thread.
//
// Tags wait in an inbox until the thread comes to them, and then all that
// have come go to each viewer in one write: a busy thread writes more
// per system call instead of falling behind one tag per call.
#ifndef FLVPACK_TOOLS_SERVE_FANOUT_H
#define FLVPACK_TOOLS_SERVE_FANOUT_H

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/live_tag.h"
#include "serve/viewer_stats.h"

namespace flvtool {

class Viewer;

class Fanout : public std::enable_shared_from_this<Fanout> {
public:
    Fanout(asio::io_context& context, const ViewerLimits& limits)
        : context_(context), limits_(limits), timer_(context) {}

    // From any thread.
    void Post(TagPtr tag);
    void PostEnd();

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
    void Drain();
    void Sweep();  // stalled viewers, time behind the live edge

    asio::io_context& context_;
    const ViewerLimits limits_;
    asio::steady_timer timer_;
    bool sweeping_ = false;
    bool ended_ = false;
    uint32_t liveMs_ = 0;
    std::vector<std::shared_ptr<Viewer>> viewers_;

    std::mutex inboxMutex_;
    std::vector<TagPtr> inbox_;  // from the source thread
    bool drainPosted_ = false;
    std::vector<TagPtr> batch_;  // the inbox taken, on this thread
};

}  // namespace flvtool

#endif
