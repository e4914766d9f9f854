#include "rtmp/rtmp_chunk.h"

#include <algorithm>

namespace flvtool {
namespace {

constexpr uint32_t kExtended = 0xFFFFFF;

// Big-endian fields over a cursor: each writes its bytes and returns
// where the next field goes.
uint8_t* Be24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
    return p + 3;
}

uint8_t* Be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    return Be24(p + 1, v);
}

// Little-endian, as only the message stream id is.
uint8_t* Le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    return p + 4;
}

uint32_t ReadBe24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

uint32_t ReadBe32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | ReadBe24(p + 1); }

}  // namespace

size_t WriteChunkHeader(uint8_t* out, uint8_t csid, uint8_t type, uint32_t timestamp,
                        uint32_t streamId, uint32_t length) {
    const bool extended = timestamp >= kExtended;
    uint8_t* p = out;
    *p++ = csid;                                    // fmt 0, csid
    p = Be24(p, extended ? kExtended : timestamp);  // timestamp
    p = Be24(p, length);                            // message length
    *p++ = type;                                    // message type id
    p = Le32(p, streamId);                          // message stream id
    if (extended) p = Be32(p, timestamp);           // extended timestamp
    return static_cast<size_t>(p - out);
}

size_t WriteContinuationHeader(uint8_t* out, uint8_t csid, uint32_t timestamp) {
    out[0] = static_cast<uint8_t>(0xC0 | csid);  // fmt 3
    if (timestamp < kExtended) return 1;
    Be32(out + 1, timestamp);  // the extended timestamp, repeated in every one
    return 5;
}

void ChunkWriter::Write(uint8_t csid, uint8_t type, uint32_t timestamp, uint32_t streamId,
                        const uint8_t* payload, size_t size, std::vector<uint8_t>& out) const {
    uint8_t head[kMaxChunkHeader];
    out.insert(out.end(), head,
               head + WriteChunkHeader(head, csid, type, timestamp, streamId,
                                       static_cast<uint32_t>(size)));
    uint8_t more[kMaxContinuationHeader];
    const size_t moreSize = WriteContinuationHeader(more, csid, timestamp);
    size_t at = 0;
    for (;;) {
        const size_t n = std::min<size_t>(chunkSize_, size - at);
        out.insert(out.end(), payload + at, payload + at + n);
        at += n;
        if (at >= size) break;
        out.insert(out.end(), more, more + moreSize);
    }
}

bool ChunkReader::Feed(const uint8_t* data, size_t size, std::vector<RtmpMessage>& out,
                       std::string& error) {
    Append(data, size);
    for (;;) {
        RtmpMessage m;
        switch (Next(m, error)) {
            case Step::Message:
                out.push_back(std::move(m));
                break;
            case Step::NeedMore:
                return true;
            case Step::Failed:
                return false;
        }
    }
}

void ChunkReader::Append(const uint8_t* data, size_t size) {
    // Chunks are taken from an offset and the buffer is cut once per
    // Append: chunks of a byte or two (a chunk size of 1 is legal) must not
    // cost a move of the rest each.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
    buffer_.insert(buffer_.end(), data, data + size);
}

ChunkReader::Step ChunkReader::Next(RtmpMessage& m, std::string& error) {
    for (;;) {
        bool failed = false, delivered = false;
        const size_t n =
            Chunk(buffer_.data() + used_, buffer_.size() - used_, m, delivered, error, failed);
        if (failed) return Step::Failed;
        if (n == 0) return Step::NeedMore;
        used_ += n;
        if (delivered) return Step::Message;
    }
}

// A new chunk stream: within the bound, and begun with its message's
// length and type. It should begin with a format-0 header; servers
// (nginx-rtmp) also begin with format 1, whose stream id is 0.
bool ChunkReader::CanBegin(unsigned fmt, std::string& error) const {
    if (streams_.size() >= kMaxStreams) {
        error = "the peer uses too many chunk streams";
        return false;
    }
    if (fmt >= 2) {
        error = "a chunk stream begins without its message's length and type";
        return false;
    }
    return true;
}

size_t ChunkReader::ReadHeader(const uint8_t* p, size_t have, Header& h, std::string& error,
                               bool& failed) {
    if (have < 1) return 0;
    h.fmt = p[0] >> 6;
    h.csid = p[0] & 0x3F;
    size_t at = 1;
    if (h.csid == 0) {
        if (have < 2) return 0;
        h.csid = 64 + p[1];
        at = 2;
    } else if (h.csid == 1) {
        if (have < 3) return 0;
        h.csid = 64 + p[1] + 256u * p[2];
        at = 3;
    }
    static const size_t kHeaderSize[4] = {11, 7, 3, 0};
    if (have < at + kHeaderSize[h.fmt]) return 0;
    auto found = streams_.find(h.csid);
    h.stream = found == streams_.end() ? nullptr : &found->second;
    if (!h.stream && !CanBegin(h.fmt, error)) {
        failed = true;
        return 0;
    }
    const Stream none;
    const Stream& last = h.stream ? *h.stream : none;
    h.length = last.length;
    h.streamId = last.streamId;
    h.type = last.type;
    h.extended = last.extended;
    // Continuation chunks are format 3; a message header (0, 1, 2) starts
    // a new message, and a message cut off by one is dropped.
    h.continuation = h.fmt == 3 && !last.partial.empty();
    h.field = 0;
    if (h.fmt <= 2) h.field = ReadBe24(p + at);  // timestamp or its delta
    if (h.fmt <= 1) {
        h.length = ReadBe24(p + at + 3);  // message length
        h.type = p[at + 6];               // message type id
    }
    if (h.fmt == 0) {  // message stream id, little-endian
        h.streamId = uint32_t{p[at + 7]} | (uint32_t{p[at + 8]} << 8) |
                     (uint32_t{p[at + 9]} << 16) | (uint32_t{p[at + 10]} << 24);
    }
    at += kHeaderSize[h.fmt];
    if (h.fmt <= 2) h.extended = h.field == kExtended;
    if (h.extended) {
        if (have < at + 4) return 0;
        if (!h.continuation) {
            h.field = h.fmt <= 2 ? ReadBe32(p + at) : last.extendedValue;
            at += 4;
        } else if (ReadBe32(p + at) == last.extendedValue) {
            // Continuations repeat the extended timestamp (Adobe's RTMP
            // document, FFmpeg, librtmp), or do not (some encoders): the
            // four bytes are taken as the timestamp when they are the
            // message's own.
            at += 4;
        }
    }
    return at;
}

size_t ChunkReader::Chunk(const uint8_t* p, size_t have, RtmpMessage& m, bool& delivered,
                          std::string& error, bool& failed) {
    Header h;
    size_t at = ReadHeader(p, have, h, error, failed);
    if (at == 0) return 0;
    if (h.length > maxMessage_) {
        error = "the peer sends a message of " + std::to_string(h.length) + " bytes";
        failed = true;
        return 0;
    }
    const size_t unfinished = h.stream ? h.stream->partial.size() : 0;
    const size_t partial = h.continuation ? unfinished : 0;
    const size_t want = std::min<size_t>(chunkSize_, h.length - partial);
    if (have < at + want) return 0;
    // Messages begun on many chunk streams at once: together they may hold
    // twice the longest message, no more.
    if (pending_ - (h.continuation ? 0 : unfinished) + want > 2 * size_t{maxMessage_}) {
        error = "the peer leaves too many messages unfinished";
        failed = true;
        return 0;
    }

    // The chunk is all here: only now does the chunk stream's state change.
    Stream& stream = h.stream ? *h.stream : streams_[h.csid];
    if (!h.continuation) {
        pending_ -= stream.partial.size();
        stream.partial.clear();
        if (h.fmt == 0) {
            stream.timestamp = h.field;
            stream.delta = 0;
        } else {
            if (h.fmt <= 2) stream.delta = h.field;
            if (stream.started) stream.timestamp += stream.delta;
        }
        if (h.extended) stream.extendedValue = h.field;
    }
    stream.started = true;
    stream.length = h.length;
    stream.streamId = h.streamId;
    stream.type = h.type;
    stream.extended = h.extended;
    stream.partial.insert(stream.partial.end(), p + at, p + at + want);
    pending_ += want;
    at += want;
    if (stream.partial.size() == stream.length) {
        if (!Deliver(stream, m, error)) {
            failed = true;
            return 0;
        }
        delivered = true;
    }
    return at;
}

bool ChunkReader::Deliver(Stream& stream, RtmpMessage& m, std::string& error) {
    m.type = stream.type;
    m.timestamp = stream.timestamp;
    m.streamId = stream.streamId;
    pending_ -= stream.partial.size();
    // The chunk stream keeps the caller's old buffer, emptied: a message
    // reused from call to call costs no allocation once it is big enough.
    m.payload.clear();
    m.payload.swap(stream.partial);
    // The new size holds from the very next chunk, which may already be in
    // the buffer.
    if (m.type == kRtmpSetChunkSize && m.payload.size() >= 4) {
        const uint32_t size = ReadBe32(m.payload.data()) & 0x7FFFFFFF;
        if (size == 0) {
            error = "the peer set a chunk size of 0";
            return false;
        }
        chunkSize_ = size;
    }
    return true;
}

}  // namespace flvtool
