/*
 * Turns FLV tags into RTMP messages as spans for a gather write, and reads what the player sends
 * meanwhile. Begin starts a batch with the head and a waiting pong, Add passes each tag to Frame,
 * and FrameTag cuts the body into chunks without copying it. Hear feeds the chunk reader and
 * leaves a pong in control_, which goes out with the next Begin. Header buffers are reused from
 * batch to batch, so one batch must be written before the next begins.
 */
#include "serve/framing/rtmp_framing.h"

#include <algorithm>

#include "output/flv_stream.h"
#include "rtmp/amf0_reader.h"

namespace flvtool {
namespace {

constexpr size_t kTagHeader = 11;
constexpr size_t kBackPointer = 4;  // PreviousTagSize

// The chunk stream of each kind of message, as publishers use them.
uint8_t ChunkStreamOf(uint8_t type) {
    switch (type) {
        case kRtmpAudio:
            return 4;
        case kRtmpVideo:
            return 6;
        default:
            return 5;  // data: onMetaData
    }
}

}  // namespace

size_t RtmpSpans(size_t bodySize, uint32_t chunkSize) {
    // Rounds up, and an empty body still takes one chunk. 300 bytes at 128 make 3 chunks and so 1
    // + 3 + 2 = 6 spans; an empty body makes 2.
    const size_t chunks = bodySize == 0 ? 1 : (bodySize + chunkSize - 1) / chunkSize;
    return 1 + chunks + (chunks - 1);  // the header, the chunks, a continuation before each but one
}

size_t FrameTag(const uint8_t* tag, size_t tagSize, uint32_t ms, uint32_t streamId,
                uint32_t chunkSize, RtmpHeads& heads, RtmpSpan* out) {
    const uint8_t type = tag[0] & 0x1F;  // TagType (the filter bit aside)
    // The tag's own length field is capped by the room between its header and trailer, so no span
    // runs past the tag. tagSize must be at least 15, or the subtraction wraps.
    const size_t size = std::min<size_t>(uint32_t{tag[1]} << 16 | uint32_t{tag[2]} << 8 | tag[3],
                                         tagSize - kTagHeader - kBackPointer);
    const uint8_t csid = ChunkStreamOf(type);
    const uint8_t* body = tag + kTagHeader;
    size_t n = 0;
    out[n++] = {heads.first.data(), WriteChunkHeader(heads.first.data(), csid, type, ms, streamId,
                                                     static_cast<uint32_t>(size))};
    // One continuation header serves the whole message: its bytes are the same each time, so
    // several spans can point at it.
    const size_t more = WriteContinuationHeader(heads.more.data(), csid, ms);
    for (size_t at = 0;;) {
        const size_t piece = std::min<size_t>(chunkSize, size - at);
        out[n++] = {body + at, piece};
        at += piece;
        // Tested after the piece is added, so an empty body still gets its one span and no
        // continuation header follows the last chunk. 300 bytes at 128 go out as 128, 128 and 44.
        if (at >= size) break;
        out[n++] = {heads.more.data(), more};
    }
    return n;
}

namespace {

// deleteStream or closeStream: the player's play is over.
bool IsPlayEnd(const std::vector<uint8_t>& command) {
    std::vector<Amf0Value> v;
    // A command that cannot be read does not count as the end of the play.
    if (!ReadAmf0Values(command.data(), command.size(), v) || v.empty()) return false;
    return v[0].type == Amf0Value::Type::String &&
           (v[0].string == "deleteStream" || v[0].string == "closeStream");
}

constexpr uint32_t kPlayerStream = 1;  // createStream's

}  // namespace

RtmpFraming::RtmpFraming(uint32_t chunkSize, ChunkReader reader, std::vector<uint8_t> end)
    : chunkSize_(chunkSize), reader_(std::move(reader)), end_(std::move(end)) {
    writer_.SetChunkSize(chunkSize);
}

void RtmpFraming::Begin(const std::string* head) {
    spans_.clear();
    headsUsed_ = 0;
    if (head != nullptr) {
        spans_.push_back(WireSpan{reinterpret_cast<const uint8_t*>(head->data()), head->size()});
    }
    if (!control_.empty()) {
        // The swap keeps the bytes being sent in controlOut_, so a ping heard during the write can
        // fill control_ without disturbing them.
        controlOut_.swap(control_);
        control_.clear();
        spans_.push_back(WireSpan{controlOut_.data(), controlOut_.size()});
    }
}

void RtmpFraming::Frame(const uint8_t* tag, size_t size, uint32_t ms) {
    // Sized for the whole body; FrameTag may use fewer spans when the tag's length field is
    // smaller, so just the first n are taken over.
    messageSpans_.resize(RtmpSpans(size - kTagHeader - kBackPointer, chunkSize_));
    // Every message takes a fresh RtmpHeads, since the spans of earlier messages in the batch
    // still point into theirs.
    const size_t n = FrameTag(tag, size, ms, kPlayerStream, chunkSize_, heads_[headsUsed_++],
                              messageSpans_.data());
    spans_.insert(spans_.end(), messageSpans_.begin(),
                  messageSpans_.begin() + static_cast<std::ptrdiff_t>(n));
}

void RtmpFraming::Add(const uint8_t* tag, size_t size, bool header, uint32_t ms) {
    if (!header) {
        Frame(tag, size, ms);
        return;
    }
    // The metadata and the sequence headers, at the player's 0.
    StreamHeaderParts parts;
    std::string why;
    if (!SplitStreamHeader(tag, size, parts, why)) return;
    for (const FlvTagSpan& t :
         {parts.metadata, parts.avcSequenceHeader, parts.audioSequenceHeader}) {
        if (t) Frame(t.data, t.size, 0);
    }
}

ViewerFraming::Heard RtmpFraming::Hear(const uint8_t*& data, size_t& size, std::string& why) {
    // All bytes go to the reader at once. After an Answer, further messages may still be held
    // there, so a call with size 0 is meaningful and carries on with them.
    if (size > 0) {
        reader_.Append(data, size);
        data += size;
        size = 0;
    }
    for (;;) {
        std::string error;
        switch (reader_.Next(message_, error)) {
            case ChunkReader::Step::NeedMore:
                return Heard::Nothing;
            case ChunkReader::Step::Failed:
                why = "RTMP: " + error;
                return Heard::Close;
            case ChunkReader::Step::Message:
                break;
        }
        const std::vector<uint8_t>& p = message_.payload;
        // A ping request is user control event 6 with a 4-byte timestamp; the answer is event 7
        // with the same four bytes.
        if (message_.type == kRtmpUserControl && p.size() >= 6 && p[0] == 0 && p[1] == 6) {
            const uint8_t pong[6] = {0, 7, p[2], p[3], p[4], p[5]};
            control_.clear();
            writer_.Write(2, kRtmpUserControl, 0, 0, pong, sizeof pong, control_);
            return Heard::Answer;
        }
        // Messages that are neither a ping nor an end of play are passed over, and the loop takes
        // the next one.
        if (message_.type == kRtmpCommand && IsPlayEnd(p)) {
            why = "closed by the player";
            return Heard::Close;
        }
    }
}

}  // namespace flvtool
