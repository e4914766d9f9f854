// The stream's FLV tags as RTMP messages for a player, written from where
// they are: each tag's body (the bytes after its 11-byte header, without
// its PreviousTagSize) is one message on the player's stream, behind a
// chunk header of the player's own (its time) and cut into chunks of the
// session's size with a continuation header between them. A player costs
// its headers and nothing per byte: the bodies are the shared ones.
//
// No sockets here: the pieces are spans for a gather write.
#ifndef FLVPACK_TOOLS_SERVE_RTMP_FRAMING_H
#define FLVPACK_TOOLS_SERVE_RTMP_FRAMING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/rtmp_chunk.h"
#include "serve/framing/viewer_framing.h"

namespace flvtool {

using RtmpSpan = WireSpan;

// The chunk headers of one message, which must stay until it is written.
struct RtmpHeads {
    std::array<uint8_t, kMaxChunkHeader> first{};
    std::array<uint8_t, kMaxContinuationHeader> more{};
};

// The spans one message of `bodySize` bytes takes at `chunkSize`.
size_t RtmpSpans(size_t bodySize, uint32_t chunkSize);

// One FLV tag (TagType 8, 9 or 18) at `ms` on the player's timeline as an
// RTMP message on message stream `streamId`: its spans go to `out`, which
// has room for RtmpSpans of its body; the count.
size_t FrameTag(const uint8_t* tag, size_t tagSize, uint32_t ms, uint32_t streamId,
                uint32_t chunkSize, RtmpHeads& heads, RtmpSpan* out);

// A player's stream: each tag one message on its stream (the stream
// header three: onMetaData and the sequence headers, at the player's 0),
// the chunk headers of the batch its own. What it sends while it plays is
// read on from where its session left off: acknowledgements (nothing to
// do), pings (a pong between two messages of the stream; a newer ping takes
// the place of one not answered yet, so a player that floods pings and
// reads nothing holds no more), and the end of its play (deleteStream,
// closeStream).
class RtmpFraming : public ViewerFraming {
public:
    // `chunkSize`: the session's, set before its Play.Start; `reader`: what
    // the player sent, read on from where its session was; `end`: what it
    // is told when the stream ends (UnpublishNotify, Stop).
    RtmpFraming(uint32_t chunkSize, ChunkReader reader, std::vector<uint8_t> end);

    void Begin(const std::string* head) override;
    void Add(const uint8_t* tag, size_t size, bool header, uint32_t ms) override;
    void End() override {}
    WireSpan* spans() override { return spans_.data(); }
    size_t count() const override { return spans_.size(); }
    bool controlWaiting() const override { return !control_.empty(); }
    Heard Hear(const uint8_t*& data, size_t& size, std::string& why) override;
    WireSpan Ending() override { return WireSpan{end_.data(), end_.size()}; }

private:
    void Frame(const uint8_t* tag, size_t size, uint32_t ms);

    const uint32_t chunkSize_;
    // The chunk headers of the batch (the stream header is three
    // messages), and its spans (grown to the largest batch and kept).
    std::array<RtmpHeads, kMaxBatch + 3> heads_{};
    size_t headsUsed_ = 0;
    std::vector<WireSpan> spans_;
    std::vector<WireSpan> messageSpans_;
    ChunkReader reader_;
    RtmpMessage message_;
    ChunkWriter writer_;
    std::vector<uint8_t> control_, controlOut_;  // the pong waiting, the one being sent
    const std::vector<uint8_t> end_;
};

}  // namespace flvtool

#endif
