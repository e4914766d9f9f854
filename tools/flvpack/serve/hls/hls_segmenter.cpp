/*
 * Turns a stream's media tags into a sliding window of fMP4 segments and parts. Frames wait in
 * video_ and audio_ until a later frame of the track that cuts arrives; Media asks Cut whether
 * that frame starts a new part, ClosePart writes out the waiting ones, and OpenSegment begins the
 * next segment once the last is complete. Header has to succeed before Media takes a tag, and
 * changed tracks wait in nextTracks_ until a segment opens. Flush closes what is open when no
 * further frame will come to do it.
 */
#include "serve/hls/hls_segmenter.h"

#include <algorithm>
#include <cstdlib>

namespace flvtool {
namespace {

constexpr int64_t kAacFrame = 1024;  // samples in an AAC frame
constexpr uint32_t kVideoTicksPerMs = kFmp4VideoTimescale / 1000;

// A track that appears or goes counts as a change, as does a different config. A repeated, equal
// header does not, so it causes no discontinuity.
bool SameTracks(const HlsTracks& a, const HlsTracks& b) {
    const bool video = a.video.has_value() == b.video.has_value() &&
                       (!a.video || a.video->config == b.video->config);
    const bool audio = a.audio.has_value() == b.audio.has_value() &&
                       (!a.audio || a.audio->config == b.audio->config);
    return video && audio;
}

}  // namespace

HlsSegmenter::HlsSegmenter(HlsSettings settings) : settings_(settings) {
    // Rounded up to whole seconds, at least one: 1500 ms gives 2.
    targetDurationS_ = std::max<uint32_t>(1, (settings_.segmentMs + 999) / 1000);
}

bool HlsSegmenter::Header(const uint8_t* data, size_t size) {
    HlsTracks read;
    if (!ReadHlsTracks(data, size, read)) return false;
    if (!haveTracks_) {
        tracks_ = read;
        haveTracks_ = true;
        return true;
    }
    if (!SameTracks(read, changed_ ? nextTracks_ : tracks_)) {
        nextTracks_ = read;
        changed_ = true;
    }
    return true;
}

void HlsSegmenter::SequenceHeader(const uint8_t* tag, size_t size) {
    // Builds on a change that already waits, so that new video and audio headers arriving one
    // after the other add up.
    HlsTracks next = changed_ ? nextTracks_ : tracks_;
    if (!ReadSequenceHeader(tag, size, next)) return;
    if (SameTracks(next, tracks_) && !changed_) return;
    nextTracks_ = std::move(next);
    changed_ = true;
}

// The 64-bit timeline is a running sum of the steps between raw times and begins at the first raw
// value, not at zero. Audio and video share it, in order of arrival.
int64_t HlsSegmenter::Extend(uint32_t ms) {
    if (!timeSet_) {
        timeSet_ = true;
        lastRawMs_ = ms;
        lastMs_ = ms;
        return lastMs_;
    }
    lastMs_ += MsBetween(ms, lastRawMs_);
    lastRawMs_ = ms;
    return lastMs_;
}

// Whether a frame of the track that cuts (video, or audio without video)
// at `dts` starts a new part, and whether a new segment.
bool HlsSegmenter::Cut(int64_t dts, int64_t gap, bool key, bool& segment) const {
    // Half a gap of tolerance picks the frame nearest the target: with 2000 ms and a gap of 40, a
    // key frame at 1980 cuts. Waiting new tracks cut at the next key frame, however short the
    // segment.
    segment = key && (changed_ || dts - segmentStart_ >= settings_.segmentMs - gap / 2);
    // Without video every frame is a key frame: the segment ends with a part.
    if (segment) return true;
    // Without parts, the whole segment is written as one when it ends.
    if (settings_.partMs == 0) return false;
    const int64_t length = dts - partStart_;
    const size_t frames = tracks_.video ? video_.size() : audio_.size();
    if (partFrames_ == 0) return length >= settings_.partMs - gap / 2;
    // The new frame is taken to last as long as the gap before it; if that would pass the part
    // target, it goes into the next part.
    return frames >= partFrames_ || length + gap > partTargetMs_;
}

bool HlsSegmenter::Media(const TagPtr& tag, int64_t wallMs) {
    if (!haveTracks_ || ended_) return false;
    FlvSample sample;
    if (!ReadFlvSample(tag->bytes.data(), tag->bytes.size(), sample)) return false;
    if (sample.video ? !tracks_.video : !tracks_.audio) return false;
    const int64_t dts = Extend(tag->ms);
    const bool drives = sample.video || !tracks_.video;
    // Audio beside video never cuts; it queues up until ClosePart shares it out by time.
    if (!drives) {
        // Audio before the first picture has no segment to go in.
        if (segments_.empty() || segments_.back().complete) return false;
        audio_.push_back(Pending{tag, dts, sample});
        return false;
    }
    // No key frame for too long: what there is completes, and the rest
    // waits for one.
    bool completed = false;
    if (!segments_.empty() && !segments_.back().complete &&
        segments_.back().bytes > kMaxSegmentBytes) {
        completed = Flush();
    }
    // Set at the start and by Flush, so that a segment opened after either begins with a key
    // frame.
    if (waitKey_) {
        if (!sample.keyFrame) return completed;
        waitKey_ = false;
    }
    std::vector<Pending>& track = sample.video ? video_ : audio_;
    if (!segments_.empty() && !segments_.back().complete && !track.empty()) {
        // At least 1 ms, as two frames can carry the same time or one can step back.
        const int64_t gap = std::max<int64_t>(1, dts - track.back().dts);
        bool segment = false;
        if (Cut(dts, gap, sample.keyFrame, segment)) {
            completed = ClosePart(dts, segment);
        }
        lastGap_ = gap;
    }
    // Comes after the cut, which still works on the old segment, and before the push, so that this
    // frame lands in the new one.
    if (segments_.empty() || segments_.back().complete) {
        // The wall clock is tied to the timeline once, so later segments do not take on the jitter
        // of arrival: anchored at wall 1000000 and dts 400, a segment at dts 2400 gets 1002000.
        if (wallAtZero_ == 0) wallAtZero_ = wallMs - dts;
        OpenSegment(dts);
    }
    track.push_back(Pending{tag, dts, sample});
    return completed;
}

void HlsSegmenter::OpenSegment(int64_t dts) {
    HlsSegment segment;
    segment.msn = nextMsn_++;
    // New tracks are taken over only here, because the previous segment's last part had to be
    // written with the old ones.
    if (changed_) {
        tracks_ = nextTracks_;
        changed_ = false;
        segment.discontinuity = !segments_.empty() || !inits_.empty();
        // The first init section keeps number 0, even when the tracks changed before any segment
        // opened.
        if (!inits_.empty()) ++initNumber_;
    }
    if (inits_.empty() || inits_.back().first != initNumber_) {
        auto init = std::make_shared<const std::vector<uint8_t>>(WriteInitSection(
            tracks_.video ? &*tracks_.video : nullptr, tracks_.audio ? &*tracks_.audio : nullptr));
        heldBytes_ += init->size();
        inits_.emplace_back(initNumber_, std::move(init));
    }
    segment.init = initNumber_;
    segment.wallMs = wallAtZero_ + dts;
    segmentStart_ = dts;
    partStart_ = dts;
    segments_.push_back(std::move(segment));
}

// Writes the waiting frames as one fragment and adds it to the last segment, which has to be open.
// It uses up all waiting video, but audio at or after the cut stays for the next part when there
// is video.
bool HlsSegmenter::ClosePart(int64_t cutDts, bool endSegment) {
    HlsSegment& segment = segments_.back();
    Fmp4Run runs[2];
    size_t count = 0;
    scratch_.clear();
    // The runs point into scratch_, so it must not reallocate when the audio is added behind the
    // video.
    scratch_.reserve(video_.size() + audio_.size());
    const bool withVideo = tracks_.video.has_value();
    uint32_t shortenedMs = 0;
    // Video: each frame lasts until the next; the last until the cut.
    if (withVideo && !video_.empty()) {
        for (size_t i = 0; i < video_.size(); ++i) {
            // Frames at 0 and 40 with the cut at 80 last 40 ms each; a time that steps back gives
            // 0.
            const int64_t end = i + 1 < video_.size() ? video_[i + 1].dts : cutDts;
            Fmp4Sample s;
            s.data = video_[i].sample.data;
            s.size = video_[i].sample.size;
            s.duration =
                static_cast<uint32_t>(std::max<int64_t>(0, end - video_[i].dts)) * kVideoTicksPerMs;
            s.composition = video_[i].sample.compositionMs * static_cast<int32_t>(kVideoTicksPerMs);
            s.sync = video_[i].sample.keyFrame;
            scratch_.push_back(s);
        }
        // A gap in the stream (a source that looped or skipped) would take
        // the part past the part target the playlist announced: the frame
        // before it is shortened, and the gap stays in the media's time
        // (players step over it) but not in the playlist's.
        if (partTargetMs_ > 0) {
            uint32_t total = 0;
            size_t longest = 0;
            for (size_t i = 0; i < video_.size(); ++i) {
                total += scratch_[i].duration;
                if (scratch_[i].duration > scratch_[longest].duration) longest = i;
            }
            const uint32_t limit = partTargetMs_ * kVideoTicksPerMs;
            // Only the longest frame gives way, and it keeps at least 1 ms: with a target of 501
            // ms, a total of 900 and a longest frame of 440, it loses 399 and lasts 41.
            if (total > limit && scratch_[longest].duration > kVideoTicksPerMs) {
                const uint32_t excess =
                    std::min(total - limit, scratch_[longest].duration - kVideoTicksPerMs);
                scratch_[longest].duration -= excess;
                shortenedMs = excess / kVideoTicksPerMs;
            }
        }
        runs[count++] = Fmp4Run{
            kFmp4VideoTrack,
            static_cast<uint64_t>(std::max<int64_t>(0, video_.front().dts)) * kVideoTicksPerMs,
            scratch_.data(), video_.size()};
    }
    // Audio that falls before the cut.
    size_t audioTaken = 0;
    // Without video all waiting audio goes in, since the frame that cuts is not queued yet.
    while (audioTaken < audio_.size() && (!withVideo || audio_[audioTaken].dts < cutDts)) {
        ++audioTaken;
    }
    if (audioTaken > 0 && tracks_.audio) {
        const int64_t rate = tracks_.audio->sampleRate;
        auto expected = [rate](int64_t ms) { return std::max<int64_t>(0, ms) * rate / 1000; };
        const int64_t first = expected(audio_[0].dts);
        // The clock counts samples and ignores millisecond rounding: at 44100 Hz a frame tagged 23
        // ms maps to sample 1014 while the clock says 1024, and the clock stands. Only a
        // difference above one AAC frame resets it.
        if (!audioClockSet_ || std::llabs(first - audioClock_) > kAacFrame) audioClock_ = first;
        audioClockSet_ = true;
        const uint64_t start = static_cast<uint64_t>(audioClock_);
        const size_t base = scratch_.size();
        const bool opus = tracks_.audio->codec == AudioFormat::Opus;
        for (size_t i = 0; i < audioTaken; ++i) {
            // AAC frames hold 1024 samples; an Opus packet says how many
            // (48 kHz) in its first byte.
            const int64_t frame =
                opus ? OpusPacketSamples(audio_[i].sample.data, audio_[i].sample.size) : kAacFrame;
            int64_t duration = frame;
            // A gap in the stream (not jitter) stretches the frame before it.
            if (i + 1 < audioTaken) {
                const int64_t next = expected(audio_[i + 1].dts);
                // With the clock at 0 and frames of 1024, a next frame at 3000 stretches this one
                // to 3000, while one at 2000 leaves it at 1024.
                if (next - (audioClock_ + frame) > frame) duration = next - audioClock_;
            }
            Fmp4Sample s;
            s.data = audio_[i].sample.data;
            s.size = audio_[i].sample.size;
            s.duration = static_cast<uint32_t>(duration);
            s.sync = true;
            scratch_.push_back(s);
            audioClock_ += duration;
        }
        runs[count++] = Fmp4Run{kFmp4AudioTrack, start, scratch_.data() + base, audioTaken};
    }
    if (count == 0) return false;
    HlsPart part;
    // Counting the fragment also changes version(), so a call that wrote nothing leaves the
    // version as it was.
    part.bytes =
        std::make_shared<const std::vector<uint8_t>>(WriteFragment(++fragments_, runs, count));
    part.durationMs =
        static_cast<uint32_t>(std::max<int64_t>(0, cutDts - partStart_)) - shortenedMs;
    // Holds for audio too, whose gaps are not shortened above.
    if (partTargetMs_ > 0) part.durationMs = std::min(part.durationMs, partTargetMs_);
    part.independent = withVideo ? (!video_.empty() && video_.front().sample.keyFrame) : true;
    // A part cut short by its segment's end is no measure for the rest. 15 frames lasting 495 ms
    // set 15 frames and a target of 496 ms.
    if (partFrames_ == 0 && settings_.partMs > 0 && !endSegment) {
        partFrames_ = static_cast<uint32_t>(withVideo ? video_.size() : audioTaken);
        partTargetMs_ = part.durationMs + 1;
    }
    heldBytes_ += part.bytes->size();
    segment.bytes += part.bytes->size();
    segment.durationMs += part.durationMs;
    segment.parts.push_back(std::move(part));
    // Emptied only after the fragment is written, as the samples use the data of the queued tags.
    video_.clear();
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(audioTaken));
    partStart_ = cutDts;
    if (endSegment) {
        segment.complete = true;
        // EXTINF rounded to the nearest second never exceeds the target
        // duration.
        targetDurationS_ = std::max(targetDurationS_, (segment.durationMs + 500) / 1000);
        Trim();
    }
    return true;
}

void HlsSegmenter::Trim() {
    size_t complete = 0;
    for (const HlsSegment& s : segments_) complete += s.complete ? 1 : 0;
    // The open segment does not count towards the window.
    while (complete > settings_.window) {
        const HlsSegment& old = segments_.front();
        // Counts the discontinuities that left the window, so the playlist's numbering of them
        // carries on.
        if (old.discontinuity) ++discontinuitySequence_;
        heldBytes_ -= old.bytes;
        segments_.pop_front();
        --complete;
    }
    const uint32_t oldest = segments_.empty() ? initNumber_ : segments_.front().init;
    // The newest init section always stays: OpenSegment compares with it, and takes an empty list
    // for the very first start.
    while (inits_.size() > 1 && inits_.front().first < oldest) {
        heldBytes_ -= inits_.front().second->size();
        inits_.pop_front();
    }
}

bool HlsSegmenter::Flush() {
    if (segments_.empty() || segments_.back().complete) return false;
    const std::vector<Pending>& track = tracks_.video ? video_ : audio_;
    if (track.empty()) {
        if (segments_.back().parts.empty()) {
            segments_.pop_back();  // nothing in it yet: its number is the next one's
            --nextMsn_;
        } else {
            segments_.back().complete = true;
        }
        waitKey_ = true;
        return false;
    }
    // No frame follows to give the last one its duration, so the latest gap stands in, or a fixed
    // value if none was seen.
    const int64_t gap = lastGap_ > 0 ? lastGap_ : (tracks_.video ? 40 : 23);
    const bool completed = ClosePart(track.back().dts + gap, true);
    // Leftover audio belongs to the time before the break and must not enter the segment after it.
    audio_.clear();
    waitKey_ = true;
    return completed;
}

void HlsSegmenter::End() {
    Flush();
    // Changes version() even when nothing was open, so the end of the list shows up as a new
    // playlist.
    ended_ = true;
}

// Numbers in the window are consecutive, so the distance from the first is the index: with 7 to 9
// held, 9 is at index 2 and 10 gives null. The pointer holds only while the segment stays in the
// window.
const HlsSegment* HlsSegmenter::Find(uint64_t msn) const {
    if (segments_.empty() || msn < segments_.front().msn) return nullptr;
    const uint64_t at = msn - segments_.front().msn;
    return at < segments_.size() ? &segments_[at] : nullptr;
}

// The caller shares ownership, so the bytes outlive a Trim. Null when the number is not held.
HlsBytes HlsSegmenter::Init(uint32_t number) const {
    for (const auto& i : inits_) {
        if (i.first == number) return i.second;
    }
    return nullptr;
}

HlsPosition HlsSegmenter::Next() const {
    if (segments_.empty()) return HlsPosition{nextMsn_, 0};
    const HlsSegment& last = segments_.back();
    if (last.complete) return HlsPosition{last.msn + 1, 0};
    return HlsPosition{last.msn, static_cast<uint32_t>(last.parts.size())};
}

// Only the last segment can be open, so the first one tells.
bool HlsSegmenter::Playable() const { return !segments_.empty() && segments_.front().complete; }

bool HlsSegmenter::Reached(uint64_t msn, int64_t part) const {
    const HlsPosition next = Next();
    // Every segment before the next part's is complete.
    if (part < 0) return msn < next.msn;
    // The part exists, or the one after it in order does.
    if (msn < next.msn) {
        const HlsSegment* s = Find(msn);
        // A segment that has left the window counts as reached, so a request for it does not wait.
        if (s == nullptr || static_cast<uint64_t>(part) < s->parts.size()) return true;
        // Past the segment's last part: the next segment's first.
        return msn + 1 < next.msn || next.part > 0;
    }
    return msn == next.msn && static_cast<uint64_t>(part) < next.part;
}

uint64_t HlsSegmenter::peakBitsPerSecond() const {
    uint64_t peak = 0;
    for (const HlsSegment& s : segments_) {
        if (s.durationMs == 0) continue;
        // The open segment comes last, so it counts only when no complete one gave a rate.
        if (!s.complete && peak != 0) continue;
        // 750000 bytes in 2000 ms make 3000000 bits per second.
        peak = std::max<uint64_t>(peak, s.bytes * 8 * 1000 / s.durationMs);
    }
    return peak;
}

}  // namespace flvtool
