// Where a recording cuts its files, tag by tag: a file begins at a key
// frame (at any audio tag for a stream without video), its times from 0;
// the next begins at the first key frame once the segment's length has
// passed, once new parameter sets have come (their sequence headers open
// it, in its header), or once the source came back after it left. Every
// media tag goes into exactly one file: together they hold the stream.
#ifndef FLVPACK_TOOLS_SERVE_RECORD_PLAN_H
#define FLVPACK_TOOLS_SERVE_RECORD_PLAN_H

#include <cstdint>

#include "serve/stream/live_tag.h"

namespace flvtool {

class RecordPlan {
public:
    // `segmentMs`: 0 for one file per publication (or until a change).
    explicit RecordPlan(uint32_t segmentMs) : segmentMs_(segmentMs) {}

    struct Step {
        bool close = false;     // the file being written ends before this tag
        uint32_t closedMs = 0;  // then: the time of its latest tag
        bool open = false;      // a new file begins with this tag
        bool write = false;     // the tag goes into the (new) file
        uint32_t ms = 0;        // its time there
    };
    Step Take(LiveTag::Kind kind, bool keyFrame, uint32_t ms, bool hasVideo);
    // The source left and came back: the next file begins at its next key
    // frame.
    void Restarted() { cut_ = true; }
    bool open() const { return open_; }
    // The time of the file's latest tag, for its duration.
    uint32_t lastMs() const { return lastMs_; }

private:
    const uint32_t segmentMs_;
    bool open_ = false;
    bool cut_ = false;  // a change or a restart: cut at the next key frame
    uint32_t baseMs_ = 0, lastMs_ = 0;
};

}  // namespace flvtool

#endif
