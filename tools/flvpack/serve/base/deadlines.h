// Every fixed deadline and period of the server, in one place, except the
// constants of its pure rules (the delays after wrong keys in
// serve/admission/key_failures.h, the timeline's jump and lead windows in
// serve/stream/timeline.h) and the reconnection backoff of a source
// (input/backoff.h), which their table tests drive. The ones an
// operator sets (the request head's 5 s, a viewer's stall timeout, the
// publisher's grace, the write budget, the hooks' timeout) are in
// ServeOptions. Log lines and messages that name a deadline are built from
// these values.
#ifndef FLVPACK_TOOLS_SERVE_DEADLINES_H
#define FLVPACK_TOOLS_SERVE_DEADLINES_H

#include <chrono>
#include <string>

namespace flvtool {
namespace deadlines {

using std::chrono::milliseconds;
using std::chrono::seconds;

// RTMP ingest: from the connection to its publish (handshake, commands),
// and then from each frame to the next.
constexpr seconds kPublish{10};
// A publication whose metadata announces a track waits this long (on the
// publisher's clock) for that track's first frame.
constexpr milliseconds kAnnouncedTrack{3000};
// A publisher that sent nothing for this long loses its name to one that
// takes it over (an encoder that reconnects).
constexpr milliseconds kTakeover{2000};
// After a response: what the client still sends is read and dropped, for
// at most this long, so that the close does not reset the connection.
constexpr seconds kDrain{1};
// A viewer whose client shut its side (the end of its data) stays while it
// takes what is written, and goes after this long without a write.
constexpr seconds kPeerShutGrace{5};
// How often a fan-out checks its viewers (stalls, time behind the edge),
// and the server its published streams and its memory.
constexpr milliseconds kViewerCheck{250};
constexpr seconds kSweep{1};
// Accepting failed (out of descriptors) or the RTMP listener is at its
// cap: the next attempt after this long.
constexpr milliseconds kAcceptPause{100};
// A source (a live input of the command line) that sends nothing for this
// long has failed, and is opened again.
constexpr seconds kSourceSilence{5};
// A frame waits for its time at most this long (a source's clock far
// ahead is not waited out; a stop ends the wait at once).
constexpr seconds kFrameWaitMax{10};
// The web backend's notifications: a failed one is tried again after
// kHookRetryFirst, then twice the last wait, at most kHookRetryMax, for
// kHookRetryFor in all; the hook thread wakes at least every kHookPoll.
constexpr milliseconds kHookRetryFirst{1000};
constexpr milliseconds kHookRetryMax{30000};
constexpr milliseconds kHookRetryFor{600000};
constexpr milliseconds kHookPoll{100};
// Lines a client or a source can cause at any rate: a few per this period
// (serve/base/log.h).
constexpr milliseconds kLogLimitPeriod{60000};
// A connection waits for the backend's decision at most its hook timeout
// and this much more (the hook client answers within its timeout; this is
// the backstop).
constexpr seconds kDecisionBackstop{2};
// Ctrl-C: the viewers' last tags, then the sources, each push target, and
// the recordings (their last files completed) in all.
constexpr seconds kViewersEnd{3};
constexpr seconds kSourcesEnd{2};
constexpr seconds kPushersEnd{3};
constexpr seconds kRecordingsEnd{3};
// A recording that goes (its stream freed) waits this long for its writer.
constexpr seconds kRecorderGone{5};
// A stream's HLS that nobody has asked for in this long stops (a stream
// nobody plays over HLS costs nothing for it); one whose stream has ended
// answers its last playlist (with its end) this long before it goes.
constexpr seconds kHlsIdle{30};
constexpr seconds kHlsEnded{10};
// A blocking playlist request, or one for the part to come, waits at most
// this many target durations.
constexpr uint32_t kHlsHoldTargets = 3;

// The next point after now of a grid of `period` on the steady clock: the
// periodic timers of a thread that expire there come due in one wake-up.
inline std::chrono::steady_clock::time_point AlignedExpiry(milliseconds period) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::steady_clock::time_point((now / period + 1) * period);
}

// "10 s", for messages.
inline std::string Shown(seconds s) { return std::to_string(s.count()) + " s"; }

}  // namespace deadlines
}  // namespace flvtool

#endif
