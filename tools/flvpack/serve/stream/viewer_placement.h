// Which network thread serves a viewer of a published stream.
//
// A publisher's tags are made on its connection's thread. A viewer there
// gets them by a post within that thread, which costs nothing; a viewer on
// another thread costs a post and a wake-up of that thread per batch of
// tags, shared by all of the stream's viewers there. For a stream with a
// few viewers that crossing is most of what serving them costs, so its
// viewers go to its publisher's thread. Past kTogether viewers there the
// crossing is a small part of what they cost (each viewer's own writes),
// and one thread must not carry a big stream alone: later viewers stay on
// the thread that accepted them, in turn, and the stream spreads.
//
// Publishers are accepted onto the threads in turn, so the small streams,
// and their viewers with them, are spread as evenly as the connections
// were before; a thread holds at most kTogether viewers of a stream more
// than its turn would give it.
#ifndef FLVPACK_TOOLS_SERVE_VIEWER_PLACEMENT_H
#define FLVPACK_TOOLS_SERVE_VIEWER_PLACEMENT_H

#include <cstddef>

namespace flvtool {

constexpr size_t kNoThread = static_cast<size_t>(-1);

struct ViewerPlacement {
    static constexpr size_t kTogether = 64;
    // `accepted`: the thread the connection came in on; `publisher`: the
    // publisher's thread (kNoThread: a stream of the command line, whose
    // source has a thread of its own, or no publisher now); `there`: the
    // stream's viewers on the publisher's thread, and those coming.
    static size_t Thread(size_t accepted, size_t publisher, size_t there) {
        if (publisher == kNoThread || there >= kTogether) return accepted;
        return publisher;
    }
};

}  // namespace flvtool

#endif
