/*
 * Turns the pieces of a muxed FLV stream into RTMP messages and keeps the stream going when its
 * connection fails. Put sends each piece through SendStreamHeader or SendTag; when a send fails it
 * calls Reconnect, which opens a new publisher and sends the saved header_ again. That replay
 * depends on Put bringing header_ up to date before it sends. Open must succeed before the first
 * Put.
 */
#include "rtmp/rtmp_sink.h"

#include <cstdio>
#include <thread>

#include "output/flv_stream.h"

namespace flvtool {

bool SendTag(RtmpPublisher& publisher, const uint8_t* tag, size_t size, uint32_t timestamp,
             std::string& error) {
    // The message carries the bare tag body: without FLV's 11-byte header and 4-byte trailing
    // size, a 115-byte tag gives 100 bytes. The caller must pass a whole tag, as a size below 15
    // would wrap.
    return publisher.SendMedia(tag[0], timestamp, tag + kFlvTagHeaderSize,
                               size - kFlvTagHeaderSize - kFlvPreviousTagSizeSize, error);
}

bool SendStreamHeader(RtmpPublisher& publisher, const uint8_t* header, size_t size,
                      uint32_t timestamp, std::string& error) {
    StreamHeaderParts parts;
    if (!SplitStreamHeader(header, size, parts, error)) return false;
    if (parts.metadata &&
        !publisher.SendMetadata(parts.metadata.data + kFlvTagHeaderSize,
                                parts.metadata.size - kFlvTagHeaderSize - kFlvPreviousTagSizeSize,
                                error)) {
        return false;
    }
    // A part that the header lacks is an empty span and is skipped, so a stream of audio alone
    // sends no video sequence header.
    for (const FlvTagSpan* span : {&parts.avcSequenceHeader, &parts.audioSequenceHeader}) {
        if (*span && !SendTag(publisher, span->data, span->size, timestamp, error)) return false;
    }
    return true;
}

RtmpSink::RtmpSink(const RtmpTarget& target, const std::atomic<int>* stop)
    : target_(target), stop_(stop) {}

RtmpSink::~RtmpSink() { Close(); }

bool RtmpSink::Open(std::string& error) {
    publisher_.reset(new RtmpPublisher(target_, stop_));
    return publisher_->Open(error) == RtmpPublisher::Result::Ok;
}

void RtmpSink::Close() {
    // There is no publisher before Open, nor after a stop during Reconnect's first wait.
    if (publisher_) publisher_->Close();
}

bool RtmpSink::Put(Kind kind, bool keyFrame, const uint8_t* data, size_t size, std::string& error) {
    // A header piece begins with the FLV file header, not a tag, so it has no tag time to read.
    const uint32_t time = kind == Kind::Header ? 0 : TagTime(data);
    if (kind == Kind::Header) {
        header_.assign(data, data + size);
        hasVideo_ = (data[4] & kFlvHasVideo) != 0;
    } else if (kind == Kind::SequenceHeader) {
        // Kept in the header, to be sent again after a reconnection.
        StreamHeaderParts parts;
        std::string why;
        if (SplitStreamHeader(header_.data(), header_.size(), parts, why)) {
            const FlvTagSpan& old =
                data[0] == kFlvTagVideo ? parts.avcSequenceHeader : parts.audioSequenceHeader;
            if (old) {
                // The offset is taken before the erase, which invalidates old.data. Replacing a
                // 60-byte tag at offset 400 with one of 70 bytes makes header_ 10 bytes longer and
                // keeps its parts in order.
                const size_t at = static_cast<size_t>(old.data - header_.data());
                std::vector<uint8_t> tag(data, data + size);
                // Only the saved copy gets time 0; the tag sent below keeps its own.
                SetTagTime(tag.data(), 0);
                header_.erase(header_.begin() + static_cast<std::ptrdiff_t>(at),
                              header_.begin() + static_cast<std::ptrdiff_t>(at + old.size));
                header_.insert(header_.begin() + static_cast<std::ptrdiff_t>(at), tag.begin(),
                               tag.end());
            }
        }
    } else if (waitKey_) {
        // Dropped tags count as success, so the muxer carries on, but they add nothing to bytes_.
        if (hasVideo_ && (kind != Kind::Video || !keyFrame)) return true;
        waitKey_ = false;
    }
    for (;;) {
        std::string sendError;
        const bool sent = kind == Kind::Header
                              ? SendStreamHeader(*publisher_, data, size, 0, sendError)
                              : SendTag(*publisher_, data, size, time, sendError);
        if (sent) {
            bytes_ += size;
            return true;
        }
        std::fprintf(stderr, "flvpack: %s\n", sendError.c_str());
        if (!Reconnect(time, error)) return false;
        // Back: the header went again; the stream goes on at a key frame.
        if (kind == Kind::Header || kind == Kind::SequenceHeader) return true;
        if (hasVideo_ && (kind != Kind::Video || !keyFrame)) {
            waitKey_ = true;
            return true;
        }
    }
}

// The backoff starts afresh with each loss. `timestamp` is the time of the piece that failed (0
// for a header) and stamps the sequence headers sent on the new connection.
bool RtmpSink::Reconnect(uint32_t timestamp, std::string& error) {
    // The lost connection is let go at once, not after the wait: held
    // open, its other end lingers on the server's port.
    publisher_.reset();
    Backoff backoff(kPublisherBackoff);
    for (int attempt = 1; attempt <= 25; ++attempt) {
        const double wait = backoff.Next();
        char line[160];
        std::snprintf(line, sizeof line, "reconnecting to %s in %.1f s (attempt %d)",
                      target_.shown.c_str(), wait, attempt);
        std::fprintf(stderr, "flvpack: %s\n", line);
        // The wait is cut into steps of 0.1 s so that a stop is noticed soon: 2 s takes about 20
        // steps, each checking stop_ first.
        for (double waited = 0; waited < wait; waited += 0.1) {
            if (stop_ != nullptr && *stop_ != 0) {
                error = target_.shown + ": stopped while reconnecting";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        publisher_.reset(new RtmpPublisher(target_, stop_));
        std::string why;
        // A refusal is retried too: after a loss the server may still
        // hold the old session under the name (BadName) for a while.
        if (publisher_->Open(why) != RtmpPublisher::Result::Ok ||
            !SendStreamHeader(*publisher_, header_.data(), header_.size(), timestamp, why)) {
            std::fprintf(stderr, "flvpack: %s\n", why.c_str());
            continue;
        }
        std::fprintf(stderr, "flvpack: publishing to %s again\n", target_.shown.c_str());
        waitKey_ = hasVideo_;
        return true;
    }
    error = target_.shown + ": could not reconnect after 25 attempts";
    return false;
}

}  // namespace flvtool
