#include "serve/stream/timeline.h"

#include <algorithm>

namespace flvtool {
namespace {

int64_t WallUnits(Timeline::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() *
           (kUnitsPerMs / 1000);
}

int64_t WholeMs(int64_t units) { return (units + kUnitsPerMs - 1) / kUnitsPerMs * kUnitsPerMs; }

// A track's clock that steps back more than this, or on more than this,
// from one frame to the next has jumped.
constexpr int64_t kJumpBack = kUnitsPerSecond;
constexpr int64_t kJumpAhead = 10 * kUnitsPerSecond;
// The stream's lead over the clock is the largest of this window and the
// one before.
constexpr auto kLeadWindow = std::chrono::seconds(10);

}  // namespace

void Timeline::NewSession(Source source) {
    session_ = Session{};
    session_.base = source == Source::FileAgain ? LoopBase() : lastEnd_;
    session_.regular = source != Source::Live;
    session_.realTime = source == Source::Live;
}

// A file played again: each track goes on one frame after its own last
// one. The offsets of the tracks' first frames from the file's first
// packet are those of the play before (the same file), so the track that
// ended last sets the start; a track that ended earlier gets what its file
// has at the end.
int64_t Timeline::LoopBase() const {
    int64_t base = 0;
    bool any = false;
    for (int t = 0; t < 2; ++t) {
        if (!trackSeen_[t]) continue;
        base =
            any ? std::max(base, trackEnd_[t] - trackOffset_[t]) : trackEnd_[t] - trackOffset_[t];
        any = true;
    }
    if (!any) return lastEnd_;
    // (On a whole millisecond, as every session starts.)
    return std::max(WholeMs(base), kT0);
}

Timeline::Placed Timeline::Place(bool video, int64_t dts, int64_t pts, TimePoint now) {
    const int t = video ? 0 : 1;
    Placed placed;
    placed.due = now;
    Map& map = session_.map[t];
    if (!session_.started) {
        // The session's first packet: both tracks from its time, so that
        // they keep their places against each other.
        session_.started = true;
        if (session_.realTime) session_.base = AfterGap(session_.base, now);
        session_.origin = dts;
        session_.wallStart = now;
        session_.wallAt = session_.base;
        for (Map& m : session_.map) m = {session_.origin, session_.base, 0, false, false};
    }
    if (!map.started) {
        map.started = true;
        map.lastDts = dts;
        trackOffset_[t] = dts - map.origin;
    }
    // A track's clock that jumps goes on from the stream's time, which
    // never goes back; a file plays on at once, not hours later when its
    // clock says. The other track, when it comes to the same jump, follows
    // the first one's new mapping, which keeps them in step.
    const int64_t step = dts - map.lastDts;
    if (step < -kJumpBack || step > kJumpAhead) {
        const Map& other = session_.map[1 - t];
        const int64_t followed = other.base + dts - other.origin;
        const bool follow =
            other.jumped && followed >= TrackEnd(t) && followed - TrackEnd(t) < kJumpAhead;
        if (follow) {
            map.origin = other.origin;
            map.base = other.base;
        } else {
            placed.jumped = true;
            placed.jumpMs = step / kUnitsPerMs;
            map.origin = dts;
            map.base = std::max(lastEnd_, TrackEnd(t));
            if (session_.realTime) map.base = AfterGap(map.base, now);
        }
        map.jumped = !follow;
        session_.map[1 - t].jumped = false;
        placed.remapped = true;
    }
    map.lastDts = dts;
    placed.dts = map.base + dts - map.origin;
    placed.pts = map.base + pts - map.origin;
    // A file plays at its own pace: each frame when its time on the
    // stream's timeline comes.
    if (session_.regular) {
        const TimePoint due =
            session_.wallStart + UnitsToMicroseconds(placed.dts - session_.wallAt);
        placed.due = std::max(due, now);
    }
    // A track's frames before the stream's start, or before where the
    // track stood (a source's tracks that begin a little apart in time but
    // not in order of it, after a cut): left out.
    placed.keep = placed.dts >= kT0 && !(trackSeen_[t] && placed.dts < trackLastDts_[t]);
    return placed;
}

void Timeline::Written(bool video, int64_t dts, int64_t duration, TimePoint now) {
    const int t = video ? 0 : 1;
    // Where the next session starts: a whole millisecond, so that tag times
    // and composition times come out as they do in a file.
    const int64_t end = dts + std::max<int64_t>(duration, kUnitsPerMs);
    lastEnd_ = std::max(lastEnd_, WholeMs(end));
    TrackLead(dts, now);
    written_ = true;
    trackEnd_[t] = trackSeen_[t] ? std::max(trackEnd_[t], end) : end;
    trackLastDts_[t] = dts;
    trackSeen_[t] = true;
}

int64_t Timeline::RealTimeBase(TimePoint now) const {
    if (!written_) return lastEnd_;
    const int64_t at = WallUnits(now) + std::max(leadNow_, leadPrev_);
    return std::max(lastEnd_, WholeMs(at));
}

int64_t Timeline::AfterGap(int64_t base, TimePoint now) {
    const int64_t after = RealTimeBase(now);
    if (after <= base) return base;
    gapsMs_ += static_cast<uint32_t>((after - base) / kUnitsPerMs);
    return after;
}

// How far the stream's time is ahead of the clock, for the frames that
// came the soonest: a demuxer gives out a stream's last frames only when
// the next data comes (after the gap), so the latest frame's arrival does
// not tell. The largest lead of the last 10 to 20 s, so that an encoder's
// clock that runs slow is followed.
void Timeline::TrackLead(int64_t dts, TimePoint now) {
    const int64_t lead = dts - WallUnits(now);
    if (!written_ || now - leadWindow_ > kLeadWindow) {
        leadPrev_ = written_ ? leadNow_ : lead;
        leadNow_ = lead;
        leadWindow_ = now;
    } else {
        leadNow_ = std::max(leadNow_, lead);
    }
}

}  // namespace flvtool
