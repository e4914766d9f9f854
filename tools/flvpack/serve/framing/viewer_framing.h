// How a viewer's bytes are laid out on its connection, one protocol each:
// an HTTP body that ends at close, HTTP/1.1 chunks, WebSocket binary
// frames, or RTMP messages to a player. A framing lays out each batch of
// tags as the spans of one gather write (the viewer's own headers and
// framing around the shared tag bodies, which are never copied), reads
// what the client sends while it watches, and says how the stream ends.
//
// Pure: no sockets; the viewer (serve/stream/viewer.h) owns the queue, the
// time shift and the writes. A batch's spans stay valid until the next
// batch is begun.
#ifndef FLVPACK_TOOLS_SERVE_VIEWER_FRAMING_H
#define FLVPACK_TOOLS_SERVE_VIEWER_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace flvtool {

struct WireSpan {
    const uint8_t* data;
    size_t size;
};

class ViewerFraming {
public:
    // Tags per batch at most: a write budget of 350 ms of a 2.5 Mbit/s
    // stream with AAC is about 30.
    static constexpr size_t kMaxBatch = 64;

    virtual ~ViewerFraming() = default;

    // A new batch: `head` first when given (the response head, or an RTMP
    // player's answers up to its Play.Start, sent once before the stream),
    // then the control frame waiting, if any (a pong).
    virtual void Begin(const std::string* head) = 0;
    // A tag of the stream: `header` for the stream header (FLV file header,
    // onMetaData and the sequence headers), else one FLV tag with its
    // PreviousTagSize, sent at `ms` on the viewer's timeline.
    virtual void Add(const uint8_t* tag, size_t size, bool header, uint32_t ms) = 0;
    // The batch is complete (its chunk line or frame header written).
    virtual void End() = 0;
    // The batch's spans; the viewer advances them as the socket takes bytes.
    virtual WireSpan* spans() = 0;
    virtual size_t count() const = 0;
    // A control frame waits to go out (between two batches).
    virtual bool controlWaiting() const = 0;

    // What the client's bytes call for.
    enum class Heard {
        Nothing,  // all taken: read on
        Answer,   // a control frame now waits: write
        Finish,   // the client ends it: the stream stops at once, then Ending
        Close,    // the connection closes now, `why` said
    };
    // Takes the client's bytes from `data` (advanced past what it used)
    // up to the next thing the viewer must act on; called again until it
    // says Nothing. `why`: for Finish and Close, what the log says.
    virtual Heard Hear(const uint8_t*& data, size_t& size, std::string& why) {
        size = 0;
        (void)data, (void)why;
        return Heard::Nothing;
    }
    // The bytes that end the stream (the last chunk, a close frame, an
    // RTMP player's UnpublishNotify and Stop); none: the connection closes.
    virtual WireSpan Ending() = 0;
};

}  // namespace flvtool

#endif
