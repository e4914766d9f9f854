// A live stream's one timeline, made of its sources' clocks.
//
// A stream lives longer than its sources: a file played again and again, a
// network source pulled again after it failed, an encoder that publishes,
// leaves and comes back, a sender whose clock jumps (restarted on the same
// address, an MPEG-TS discontinuity, files joined end to end). Each of
// them is a session with a clock of its own; this class places every
// frame of every session on the stream's time, which never goes back and
// keeps pace with the real clock. Times are in the host's 100 ns units
// (input/host_clock.h); the stream starts at kT0.
//
// Nothing here reads a clock or sleeps: the time now is passed in, so that
// a table can drive it, and a file's frame says when it is due.
#ifndef FLVPACK_TOOLS_SERVE_TIMELINE_H
#define FLVPACK_TOOLS_SERVE_TIMELINE_H

#include <chrono>
#include <cstdint>

#include "input/host_clock.h"

namespace flvtool {

class Timeline {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Source {
        File,       // a file's first play: at its own pace, where the stream stands
        FileAgain,  // the same file again: each track one frame after its last one
        Live,       // a live source (published, or pulled again): where the clock is now
    };
    // A session begins; its first frame sets its origin.
    void NewSession(Source source);

    struct Placed {
        int64_t dts = 0, pts = 0;  // on the stream's timeline
        // False for a frame before the stream's start or before where its
        // track stands: times on a track must not go back.
        bool keep = true;
        // The track's clock jumped and the frame went on from the stream's
        // time (by `jumpMs` in the source's clock): said in the log.
        bool jumped = false;
        int64_t jumpMs = 0;
        // The mapping of this track changed: video goes on at a key frame.
        bool remapped = false;
        // A file's frame: when it is due on the real clock (`now` if it is).
        TimePoint due;
    };
    // Where a frame of the current session lands (video or audio, its
    // source's times).
    Placed Place(bool video, int64_t dts, int64_t pts, TimePoint now);
    // The frame placed last was written (what a writer refused is not).
    void Written(bool video, int64_t dts, int64_t duration, TimePoint now);

    // Where the stream's frames end, on a whole millisecond: where the next
    // tracks start (a later source joins there).
    int64_t end() const { return lastEnd_; }
    // The real gaps in the timeline so far, in ms: time that passed with no
    // source (LiveTag::flowMs leaves them out).
    uint32_t gapsMs() const { return gapsMs_; }

private:
    // Per track (video, audio), from `origin` in the source's clock at
    // `base` on the stream's; both tracks share the session's first
    // mapping until one jumps.
    struct Map {
        int64_t origin = 0, base = 0, lastDts = 0;
        bool started = false;
        bool jumped = false;  // took a new mapping that the other may follow
    };
    struct Session {
        Map map[2];
        int64_t base = 0, origin = 0;
        bool started = false;
        bool regular = false;   // a file, played at its own pace
        bool realTime = false;  // starts where the stream's time is now, real gap included
        // A file's pace: the stream time `wallAt` was due at `wallStart`.
        TimePoint wallStart;
        int64_t wallAt = 0;
    };

    int64_t LoopBase() const;
    // The stream's time now: the latest frame's time plus the real time
    // since it was written (at least where the latest frame ends), on a
    // whole millisecond.
    int64_t RealTimeBase(TimePoint now) const;
    // `base`, or the stream's time now if later (counted in gapsMs_).
    int64_t AfterGap(int64_t base, TimePoint now);
    void TrackLead(int64_t dts, TimePoint now);
    int64_t TrackEnd(int track) const { return trackSeen_[track] ? trackEnd_[track] : 0; }

    Session session_;
    int64_t lastEnd_ = kT0;
    // The stream's time less the clock's, at most, in this window and the
    // one before (RealTimeBase).
    int64_t leadNow_ = 0, leadPrev_ = 0;
    TimePoint leadWindow_;
    bool written_ = false;
    uint32_t gapsMs_ = 0;
    // Per track (video, audio): where its latest frame ends, where its
    // first frame came in the latest session from the session's origin,
    // and the latest frame written.
    int64_t trackEnd_[2] = {0, 0};
    int64_t trackOffset_[2] = {0, 0};
    int64_t trackLastDts_[2] = {0, 0};
    bool trackSeen_[2] = {false, false};
};

}  // namespace flvtool

#endif
