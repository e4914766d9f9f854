// RTMP's chunk stream: messages cut into chunks of at most the chunk size,
// each behind a basic header (format and chunk stream id) and a message
// header whose format says how much it repeats of the chunk stream's last
// one.
//
//   basic header   fmt(2 bits) csid(6 bits); csid 0 and 1 take 1 or 2 more bytes
//   fmt 0 (11)     timestamp(3) length(3) type(1) message stream id(4, little-endian)
//   fmt 1 (7)      timestamp delta(3) length(3) type(1)
//   fmt 2 (3)      timestamp delta(3)
//   fmt 3 (0)      a continuation, or a message like the last one
// A timestamp (or delta) of 0xFFFFFF or more is written as 0xFFFFFF and
// followed by the whole value in 4 bytes, after every chunk header of the
// message, continuations included.
#ifndef FLVPACK_TOOLS_RTMP_RTMP_CHUNK_H
#define FLVPACK_TOOLS_RTMP_RTMP_CHUNK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace flvtool {

// Message types
constexpr uint8_t kRtmpSetChunkSize = 1;
constexpr uint8_t kRtmpAbort = 2;
constexpr uint8_t kRtmpAcknowledgement = 3;
constexpr uint8_t kRtmpUserControl = 4;
constexpr uint8_t kRtmpWindowAckSize = 5;
constexpr uint8_t kRtmpSetPeerBandwidth = 6;
constexpr uint8_t kRtmpAudio = 8;
constexpr uint8_t kRtmpVideo = 9;
constexpr uint8_t kRtmpData = 18;     // AMF0 data (@setDataFrame)
constexpr uint8_t kRtmpCommand = 20;  // AMF0 command

struct RtmpMessage {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    uint32_t streamId = 0;
    std::vector<uint8_t> payload;
};

// A message's chunk headers, for a writer that sends its payload from
// where it is (a gather write): the format-0 header (12 bytes, 16 with an
// extended timestamp) and the format-3 one before each continuation (1, or
// 5). `csid` from 2 to 63. Each returns the bytes written.
constexpr size_t kMaxChunkHeader = 16;
constexpr size_t kMaxContinuationHeader = 5;
size_t WriteChunkHeader(uint8_t* out, uint8_t csid, uint8_t type, uint32_t timestamp,
                        uint32_t streamId, uint32_t length);
size_t WriteContinuationHeader(uint8_t* out, uint8_t csid, uint32_t timestamp);

class ChunkWriter {
public:
    void SetChunkSize(uint32_t size) { chunkSize_ = size; }
    // Appends the message's chunks to `out`: a format-0 header, then
    // format-3 continuations. `csid` from 2 to 63.
    void Write(uint8_t csid, uint8_t type, uint32_t timestamp, uint32_t streamId,
               const uint8_t* payload, size_t size, std::vector<uint8_t>& out) const;

private:
    uint32_t chunkSize_ = 128;  // the protocol's default until Set Chunk Size
};

class ChunkReader {
public:
    // `maxMessage`: the longest message taken (a server's commands are
    // small; a publisher's frames are up to FLV's 16 MiB).
    explicit ChunkReader(uint32_t maxMessage = kMaxMessage) : maxMessage_(maxMessage) {}
    // Takes bytes as they come; each message completed goes to `out`.
    // False, with a reason, when the peer breaks the framing or a limit.
    // A Set Chunk Size message takes effect here, from the next chunk on.
    bool Feed(const uint8_t* data, size_t size, std::vector<RtmpMessage>& out, std::string& error);

    // The same, one message at a time, for a reader whose answer to a
    // message changes how the next is read (a server that raises the
    // length limit once a publish is taken): Append the bytes, then call
    // Next until it gives no message. Next gives a message in `m`, nothing
    // (all of what was appended is taken, or the rest is not a whole
    // chunk), or fails with a reason. What is delivered does not depend on
    // how the bytes were cut into Append calls.
    enum class Step { Message, NeedMore, Failed };
    void Append(const uint8_t* data, size_t size);
    Step Next(RtmpMessage& m, std::string& error);
    static constexpr uint32_t kMaxMessage = 4u << 20;
    uint32_t maxMessage() const { return maxMessage_; }
    void SetMaxMessage(uint32_t size) { maxMessage_ = size; }
    static constexpr size_t kMaxStreams = 64;

private:
    struct Stream {
        bool started = false;
        bool extended = false;
        uint32_t timestamp = 0, delta = 0, length = 0, streamId = 0;
        uint32_t extendedValue = 0;  // the message's extended timestamp field
        uint8_t type = 0;
        std::vector<uint8_t> partial;
    };
    // A chunk's header as read, before it changes its chunk stream.
    struct Header {
        unsigned fmt = 0;
        uint32_t csid = 0;
        uint32_t field = 0;  // timestamp (format 0) or delta, extended if so
        uint32_t length = 0, streamId = 0;
        uint8_t type = 0;
        bool extended = false;
        bool continuation = false;  // format 3 within an unfinished message
        Stream* stream = nullptr;   // the chunk stream, if it has begun
    };
    // One chunk from `p`; 0 when it is not all there. A message it
    // completes goes to `m`, with `delivered` set.
    size_t Chunk(const uint8_t* p, size_t have, RtmpMessage& m, bool& delivered, std::string& error,
                 bool& failed);
    // The basic, message and extended timestamp headers in wire order: their
    // size, or 0 when they are not all there (or `failed`).
    size_t ReadHeader(const uint8_t* p, size_t have, Header& h, std::string& error, bool& failed);
    bool CanBegin(unsigned fmt, std::string& error) const;
    // A message complete on `stream` goes out; Set Chunk Size applies here.
    bool Deliver(Stream& stream, RtmpMessage& m, std::string& error);

    uint32_t maxMessage_;
    size_t pending_ = 0;  // bytes of unfinished messages, all chunk streams
    std::map<uint32_t, Stream> streams_;
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;  // bytes of buffer_ taken by Next, cut at the next Append
    uint32_t chunkSize_ = 128;
};

}  // namespace flvtool

#endif
