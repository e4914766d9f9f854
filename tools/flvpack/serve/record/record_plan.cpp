#include "serve/record/record_plan.h"

namespace flvtool {

RecordPlan::Step RecordPlan::Take(LiveTag::Kind kind, bool keyFrame, uint32_t ms, bool hasVideo) {
    Step s;
    if (kind == LiveTag::Kind::Header) return s;
    if (kind == LiveTag::Kind::SequenceHeader) {
        // New parameters: they open the next file, in its header.
        cut_ = true;
        return s;
    }
    const bool canBegin = hasVideo ? kind == LiveTag::Kind::Video && keyFrame : true;
    if (canBegin) {
        const bool due =
            !open_ || cut_ || (segmentMs_ != 0 && MsBetween(ms, baseMs_) >= int64_t{segmentMs_});
        if (due) {
            s.close = open_;
            s.closedMs = lastMs_;
            s.open = true;
            open_ = true;
            cut_ = false;
            baseMs_ = ms;
            lastMs_ = 0;
        }
    }
    if (!open_) return s;
    s.write = true;
    // (Audio interleaved just before the key frame that began the file
    // stays at 0 rather than going back.)
    const int64_t at = MsBetween(ms, baseMs_);
    s.ms = at > 0 ? static_cast<uint32_t>(at) : 0;
    if (s.ms > lastMs_) lastMs_ = s.ms;
    return s;
}

}  // namespace flvtool
