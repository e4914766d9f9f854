// The queue of tags waiting for one receiver (a viewer, a push target),
// bounded as ViewerLimits says: in bytes, and in media time (from the
// oldest frame queued to the live edge). Over the bound, the receiver sheds
// frames: the P-frames first (the rest of their GOP with them, since the
// frames after a lost one cannot be decoded), then every frame, keeping
// the headers; what it does next (wait for a key frame) is its own.
#ifndef FLVPACK_TOOLS_SERVE_BOUNDED_QUEUE_H
#define FLVPACK_TOOLS_SERVE_BOUNDED_QUEUE_H

#include <cstddef>
#include <cstdint>

#include "output/flv_stream.h"
#include "serve/stream/live_tag.h"
#include "serve/stream/tag_queue.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

class BoundedQueue {
public:
    explicit BoundedQueue(const ViewerLimits& limits) : limits_(limits) {}

    bool empty() const { return tags_.empty(); }
    size_t size() const { return tags_.size(); }
    size_t bytes() const { return bytes_; }
    void push_back(const TagPtr& tag) {
        tags_.push_back(tag);
        bytes_ += tag->bytes.size();
    }
    TagPtr pop_front() {
        TagPtr tag = tags_.pop_front();
        bytes_ -= tag->bytes.size();
        return tag;
    }
    void clear() {
        tags_.clear();
        bytes_ = 0;
    }

    // Over the bound at the live edge `liveMs` (LiveTag::flowMs), with
    // `slackMs` and `slackBytes` more allowed (a joiner's cached GOP).
    bool Over(uint32_t liveMs, uint32_t slackMs = 0, size_t slackBytes = 0) const {
        if (bytes_ > limits_.maxQueueBytes + slackBytes) return true;
        for (size_t i = 0; i < tags_.size(); ++i) {
            const TagPtr& t = tags_[i];
            if (!t->media()) continue;
            return MsBetween(liveMs, t->flowMs) >
                   static_cast<int64_t>(limits_.maxDelayMs + slackMs);
        }
        return false;
    }
    // Drops the video from the first P-frame queued up to the next key
    // frame queued, in every GOP; the count. `openGop`: the last GOP
    // queued was cut, so the video must wait for the next key frame.
    uint64_t DropPFrames(bool& openGop) {
        uint64_t dropped = 0;
        bool skipping = false;
        tags_.Filter([&](const TagPtr& t) {
            if (t->kind != LiveTag::Kind::Video) return true;
            skipping = !t->keyFrame;
            if (!skipping) return true;
            bytes_ -= t->bytes.size();
            ++dropped;
            return false;
        });
        openGop = skipping;
        return dropped;
    }
    // The stream header says whether the stream has video (the FLV file
    // header's TypeFlags). A receiver that came before it took the stream
    // for one with video, as a stream is until it knows its tracks; in one
    // without, it waits for no key frame (none will come: an audio-only
    // stream would send nothing).
    static void HeaderTaken(const LiveTag& header, bool& hasVideo, bool& waitKey) {
        hasVideo = header.bytes.size() > 4 && (header.bytes[4] & kFlvHasVideo) != 0;
        waitKey = waitKey && hasVideo;
    }
    // Drops every frame, keeping the headers; the count.
    uint64_t DropMedia() {
        uint64_t dropped = 0;
        tags_.Filter([&](const TagPtr& t) {
            if (!t->media()) return true;
            bytes_ -= t->bytes.size();
            ++dropped;
            return false;
        });
        return dropped;
    }
    // A tag taken by a receiver that sends from a thread of its own (a
    // push target, an SRT receiver): each frame moves the live edge
    // `liveMs`; while `waitKey`, frames before the next video key frame are
    // left out; over the bound every frame queued goes, and (when the
    // stream has video) it waits for the next key frame. The frames
    // dropped.
    uint64_t TakeLive(const TagPtr& tag, bool& hasVideo, uint32_t& liveMs, bool& waitKey) {
        if (tag->kind == LiveTag::Kind::Header) HeaderTaken(*tag, hasVideo, waitKey);
        if (tag->media()) {
            liveMs = tag->flowMs;
            if (waitKey) {
                if (tag->kind != LiveTag::Kind::Video || !tag->keyFrame) return 0;
                waitKey = false;
            }
        }
        push_back(tag);
        if (!Over(liveMs)) return 0;
        waitKey = hasVideo;
        return DropMedia();
    }

private:
    const ViewerLimits limits_;
    TagQueue tags_;
    size_t bytes_ = 0;
};

}  // namespace flvtool

#endif
