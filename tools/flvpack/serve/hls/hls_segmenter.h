// A live stream's HLS, made once from its tags for every HLS viewer: fMP4
// parts (one moof+mdat each) grouped in segments, a window of segments,
// and the init sections they refer to.
//
// Cuts. A segment starts at a key frame, the first at or after the segment
// target since the segment began (a stream without video: at a part's end).
// A part ends after a fixed number of frames, set by the first part: as
// many as come nearest the part target. Its duration is then the same for
// every part of a constant frame rate, give or take the millisecond that
// FLV times round to, and the part target the playlist announces (that
// first part's duration and 1 ms) holds every part, while each but a
// segment's last is well above the 85 % of it that LL-HLS asks. A frame
// that would take a part past it ends the part early (a variable rate).
//
// A part is complete when the frame after it arrives: the frames' durations
// are the gaps between them. Audio rides along: an AAC frame goes into the
// part whose time it falls in, its duration the 1024 samples it holds, on
// a clock of its own that follows the stream's time only across a gap.
//
// New parameters (a sequence header in mid-stream, or a stream header that
// differs) take effect at the next key frame: a new segment, a new init
// section, a discontinuity. A source that went away is flushed: its open
// part and segment complete, and the next segment starts at its next key
// frame, on the same timeline and sequence numbers. So does a segment that
// would hold more than kMaxSegmentBytes (a publisher that sends no key
// frame): the memory a stream's HLS holds stays bounded.
//
// Pure: the time is passed in. Not thread-safe: its owner locks.
#ifndef FLVPACK_TOOLS_SERVE_HLS_SEGMENTER_H
#define FLVPACK_TOOLS_SERVE_HLS_SEGMENTER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "serve/hls/flv_media.h"
#include "serve/hls/hls_settings.h"
#include "serve/stream/live_tag.h"

namespace flvtool {

using HlsBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct HlsPart {
    HlsBytes bytes;  // moof+mdat
    uint32_t durationMs = 0;
    bool independent = false;  // starts at a key frame
};

struct HlsSegment {
    uint64_t msn = 0;
    uint32_t init = 0;  // the init section it needs
    bool discontinuity = false;
    int64_t wallMs = 0;       // its first frame, in Unix milliseconds
    uint32_t durationMs = 0;  // its parts' so far
    uint64_t bytes = 0;
    bool complete = false;
    std::vector<HlsPart> parts;
};

// A part's place: its segment and its index there.
struct HlsPosition {
    uint64_t msn = 0;
    uint32_t part = 0;
};

class HlsSegmenter {
public:
    // (As the GOP cache holds at most 32 MiB of a GOP.)
    static constexpr uint64_t kMaxSegmentBytes = 32u << 20;
    explicit HlsSegmenter(HlsSettings settings);

    // The stream header: the tracks, at the start; later, a change of
    // them as a sequence header is. False when it carries nothing HLS can.
    bool Header(const uint8_t* data, size_t size);
    // A mid-stream sequence header tag.
    void SequenceHeader(const uint8_t* tag, size_t size);
    // A media tag (held until its part is written); `wallMs` is now. True
    // when a part was completed.
    bool Media(const TagPtr& tag, int64_t wallMs);
    // The source is gone (for now, or for good): what is open completes.
    // True when a part did.
    bool Flush();
    void End();

    const HlsSettings& settings() const { return settings_; }
    const HlsTracks& tracks() const { return tracks_; }
    // Complete segments, oldest first, then the open one (not complete).
    const std::deque<HlsSegment>& segments() const { return segments_; }
    const HlsSegment* Find(uint64_t msn) const;
    HlsBytes Init(uint32_t number) const;
    // The part that will come next (the preload hint).
    HlsPosition Next() const;
    // Whether the playlist can be given: a segment is complete (a playlist
    // of parts alone is LL-HLS's, and players of plain HLS take it for a
    // broken one).
    bool Playable() const;
    // Whether part `part` of segment `msn` exists, or a later one does
    // (`part` < 0: segment `msn` is complete).
    bool Reached(uint64_t msn, int64_t part) const;
    uint32_t partTargetMs() const { return partTargetMs_; }
    uint32_t targetDurationS() const { return targetDurationS_; }
    uint64_t discontinuitySequence() const { return discontinuitySequence_; }
    // The highest rate of a complete segment (before one: of the open
    // one), bits per second.
    uint64_t peakBitsPerSecond() const;
    bool ended() const { return ended_; }
    // Changes with every part made and at the end: what a playlist shows
    // is the same while it does not.
    uint64_t version() const { return uint64_t{fragments_} * 2 + (ended_ ? 1 : 0); }
    // Bytes held (parts and init sections).
    uint64_t heldBytes() const { return heldBytes_; }

private:
    struct Pending {
        TagPtr tag;
        int64_t dts = 0;
        FlvSample sample;
    };
    int64_t Extend(uint32_t ms);
    bool Cut(int64_t dts, int64_t gap, bool key, bool& segment) const;
    bool ClosePart(int64_t cutDts, bool endSegment);
    void OpenSegment(int64_t dts);
    void Trim();

    const HlsSettings settings_;
    HlsTracks tracks_, nextTracks_;
    bool changed_ = false;  // nextTracks_ from the next key frame
    bool haveTracks_ = false;
    std::deque<std::pair<uint32_t, HlsBytes>> inits_;
    uint32_t initNumber_ = 0;

    std::deque<HlsSegment> segments_;
    uint64_t nextMsn_ = 0;
    uint64_t discontinuitySequence_ = 0;
    uint32_t fragments_ = 0;
    uint32_t partTargetMs_ = 0;  // fixed by the first part
    uint32_t partFrames_ = 0;    // the same
    uint32_t targetDurationS_ = 1;
    uint64_t heldBytes_ = 0;

    std::vector<Pending> video_, audio_;
    std::vector<Fmp4Sample> scratch_;
    bool waitKey_ = true;
    bool timeSet_ = false;
    uint32_t lastRawMs_ = 0;
    int64_t lastMs_ = 0;
    int64_t wallAtZero_ = 0;
    int64_t segmentStart_ = 0, partStart_ = 0;
    int64_t lastGap_ = 0;  // between the latest two frames that cut
    bool audioClockSet_ = false;
    int64_t audioClock_ = 0;  // in samples
    bool ended_ = false;
};

}  // namespace flvtool

#endif
