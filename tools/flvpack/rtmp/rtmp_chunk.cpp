#include "rtmp/rtmp_chunk.h"

#include <algorithm>

namespace flvtool {
namespace {

constexpr uint32_t kExtended = 0xFFFFFF;

void Be24(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void Be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    Be24(out, v);
}

uint32_t ReadBe24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

uint32_t ReadBe32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | ReadBe24(p + 1); }

}  // namespace

void ChunkWriter::Write(uint8_t csid, uint8_t type, uint32_t timestamp, uint32_t streamId,
                        const uint8_t* payload, size_t size, std::vector<uint8_t>& out) const {
    const bool extended = timestamp >= kExtended;
    out.push_back(csid);                            // fmt 0, csid
    Be24(out, extended ? kExtended : timestamp);    // timestamp
    Be24(out, static_cast<uint32_t>(size));         // message length
    out.push_back(type);                            // message type id
    out.push_back(static_cast<uint8_t>(streamId));  // message stream id, little-endian
    out.push_back(static_cast<uint8_t>(streamId >> 8));
    out.push_back(static_cast<uint8_t>(streamId >> 16));
    out.push_back(static_cast<uint8_t>(streamId >> 24));
    if (extended) Be32(out, timestamp);  // extended timestamp
    size_t at = 0;
    for (;;) {
        const size_t n = std::min<size_t>(chunkSize_, size - at);
        out.insert(out.end(), payload + at, payload + at + n);
        at += n;
        if (at >= size) break;
        out.push_back(static_cast<uint8_t>(0xC0 | csid));  // fmt 3: continuation
        if (extended) Be32(out, timestamp);                // repeated in every one
    }
}

bool ChunkReader::Feed(const uint8_t* data, size_t size, std::vector<RtmpMessage>& out,
                       std::string& error) {
    buffer_.insert(buffer_.end(), data, data + size);
    size_t used = 0;
    for (;;) {
        // Chunk() works on the front of the buffer.
        if (used != 0) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
            used = 0;
        }
        bool failed = false;
        const size_t n = Chunk(out, error, failed);
        if (failed) return false;
        if (n == 0) return true;
        used = n;
    }
}

size_t ChunkReader::Chunk(std::vector<RtmpMessage>& out, std::string& error, bool& failed) {
    const uint8_t* p = buffer_.data();
    const size_t have = buffer_.size();
    if (have < 1) return 0;
    const unsigned fmt = p[0] >> 6;
    uint32_t csid = p[0] & 0x3F;
    size_t at = 1;
    if (csid == 0) {
        if (have < 2) return 0;
        csid = 64 + p[1];
        at = 2;
    } else if (csid == 1) {
        if (have < 3) return 0;
        csid = 64 + p[1] + 256u * p[2];
        at = 3;
    }
    static const size_t kHeaderSize[4] = {11, 7, 3, 0};
    if (have < at + kHeaderSize[fmt]) return 0;
    auto found = streams_.find(csid);
    if (found == streams_.end()) {
        if (streams_.size() >= kMaxStreams) {
            error = "the peer uses too many chunk streams";
            failed = true;
            return 0;
        }
        // A chunk stream should begin with a format-0 header; servers
        // (nginx-rtmp) also begin with format 1, whose stream id is 0.
        if (fmt >= 2) {
            error = "a chunk stream begins without its message's length and type";
            failed = true;
            return 0;
        }
    }
    Stream next = found == streams_.end() ? Stream{} : found->second;
    const bool newMessage = next.partial.empty();
    uint32_t field = 0;
    if (fmt <= 2) field = ReadBe24(p + at);
    if (fmt <= 1) {
        next.length = ReadBe24(p + at + 3);
        next.type = p[at + 6];
    }
    if (fmt == 0) {
        next.streamId = uint32_t{p[at + 7]} | (uint32_t{p[at + 8]} << 8) |
                        (uint32_t{p[at + 9]} << 16) | (uint32_t{p[at + 10]} << 24);
    }
    at += kHeaderSize[fmt];
    if (fmt <= 2) next.extended = field == kExtended;
    if (next.extended) {
        if (have < at + 4) return 0;
        if (fmt <= 2) field = ReadBe32(p + at);
        at += 4;
    }
    if (next.length > maxMessage_) {
        error = "the peer sends a message of " + std::to_string(next.length) + " bytes";
        failed = true;
        return 0;
    }
    const size_t want = std::min<size_t>(chunkSize_, next.length - next.partial.size());
    if (have < at + want) return 0;
    if (newMessage) {
        if (fmt == 0) {
            next.timestamp = field;
            next.delta = 0;
        } else {
            if (fmt <= 2) next.delta = field;
            if (next.started) next.timestamp += next.delta;
        }
    }
    next.started = true;
    next.partial.insert(next.partial.end(), p + at, p + at + want);
    at += want;
    if (next.partial.size() == next.length) {
        RtmpMessage m;
        m.type = next.type;
        m.timestamp = next.timestamp;
        m.streamId = next.streamId;
        m.payload.swap(next.partial);
        // The new size holds from the very next chunk, which may already
        // be in the buffer.
        if (m.type == kRtmpSetChunkSize && m.payload.size() >= 4) {
            const uint32_t size = ((uint32_t{m.payload[0]} << 24) | (uint32_t{m.payload[1]} << 16) |
                                   (uint32_t{m.payload[2]} << 8) | m.payload[3]) &
                                  0x7FFFFFFF;
            if (size == 0) {
                error = "the server set a chunk size of 0";
                failed = true;
                return 0;
            }
            chunkSize_ = size;
        }
        out.push_back(std::move(m));
    }
    streams_[csid] = std::move(next);
    return at;
}

}  // namespace flvtool
