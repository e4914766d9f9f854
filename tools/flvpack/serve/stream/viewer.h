// One viewer of a live stream: an HTTP response that carries the FLV
// stream, fed from a queue of shared tags.
//
// Each tag goes out as the viewer's own 11-byte tag header (its time
// shifted by the time of the viewer's first tag, one constant, so that a
// viewer's times start at 0 and keep the source's A/V sync) followed by
// the shared body and PreviousTagSize: a gather write, the bodies never
// copied. How a batch is laid out, and what the client may send, is its
// protocol's framing (serve/framing/): HTTP/1.1 viewers get one chunk per
// write, HTTP/1.0 viewers a body that ends when the connection closes,
// WebSocket viewers one binary frame per write, RTMP players messages.
//
// The queue is bounded in media time and in bytes. Over the bound the
// viewer sheds P-frames first (the rest of their GOP with them, since the
// frames after a lost one cannot be decoded), then everything else but
// sequence headers, and goes on at the next key frame; a viewer whose
// writes stall past a longer limit is closed.
#ifndef FLVPACK_TOOLS_SERVE_VIEWER_H
#define FLVPACK_TOOLS_SERVE_VIEWER_H

#include <array>
#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rtmp/rtmp_chunk.h"
#include "serve/base/connection_slot.h"
#include "serve/framing/http_framing.h"
#include "serve/framing/rtmp_framing.h"
#include "serve/framing/viewer_framing.h"
#include "serve/framing/websocket_framing.h"
#include "serve/net/handler_memory.h"
#include "serve/net/link.h"
#include "serve/stream/bounded_queue.h"
#include "serve/stream/join_point.h"
#include "serve/stream/live_tag.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

class Viewer : public std::enable_shared_from_this<Viewer> {
public:
    // How the stream's bytes are framed: an HTTP body that ends at close,
    // HTTP/1.1 chunks, WebSocket binary frames, or RTMP messages to a
    // player (serve/framing/).
    enum class Framing { UntilClose, Chunked, WebSocket, Rtmp };
    // Its name in kViewerProtocols.
    static const char* Protocol(Framing framing, bool secure);

    // Called once, on the viewer's thread, when it closes: it leaves its
    // stream and its fan-out.
    using Leave = std::function<void(Viewer*)>;
    // `head`: the HTTP response head (for RTMP: the session's answers up
    // to its Play.Start), sent before the stream; `stream`: its name, for
    // the log.
    Viewer(Link link, const ViewerLimits& limits, std::string stream, Framing framing,
           std::string head, std::shared_ptr<ViewerStats> stats, ConnectionSlot slot, Leave leave);

    // On the fan-out's thread, once it has joined its stream.
    void Start(const JoinPoint& at);
    // Queues a tag; Pump() writes what is queued (the fan-out calls it
    // once after a batch of tags).
    void Deliver(const TagPtr& tag);
    void Pump();
    // The stream ended (`now` false: after what is queued) or the server
    // stops (`now` true: at the next tag boundary).
    void Finish(bool now);
    void Check(std::chrono::steady_clock::time_point now, uint32_t liveMs);
    bool secure() const { return link_.secure(); }  // over TLS
    // Closes it from any thread (done on its own), said with `why`.
    void CloseSoon(const std::string& why);
    // An RTMP player: what it sends is read on from where its session was;
    // `end`: what it is told when the stream ends.
    void AdoptRtmp(ChunkReader reader, std::vector<uint8_t> end);

private:
    void Consume(size_t n);  // of the batch, written
    void WaitWritable();     // the socket is full: Pump when it takes more
    static constexpr size_t kMaxBatch = ViewerFraming::kMaxBatch;

    void WatchForClose();
    // What the client sent, through its framing: false when the
    // connection has ended.
    bool Heard(const uint8_t* data, size_t size);
    void Enqueue(const TagPtr& tag);
    bool OverBound() const;
    void Shed();
    void Build();
    void Sent();
    void WriteEnd();
    void Close(const std::string& why);

    Link link_;
    const ViewerLimits limits_;
    const std::string stream_;
    Leave leave_;
    ConnectionSlot slot_;
    std::string head_;
    std::shared_ptr<ViewerStats> stats_;
    const std::chrono::steady_clock::time_point joined_ = std::chrono::steady_clock::now();

    BoundedQueue queue_;
    uint64_t skipSeq_ = 0;  // tags up to this one came with the join point
    bool headerQueued_ = false;
    bool hasVideo_ = true;
    bool waitKey_ = false;  // video: nothing until the next key frame
    bool shedding_ = false;
    bool behindLogged_ = false;  // this episode of falling behind is in the log
    uint32_t liveMs_ = 0;
    // A viewer starts a GOP behind the live edge; until its queue has run
    // empty once, that much more is allowed.
    uint32_t backlogMs_ = 0;
    size_t backlogBytes_ = 0;
    bool haveShift_ = false;
    uint32_t shift_ = 0;

    bool writing_ = false, headSent_ = false, finishing_ = false, closed_ = false;
    std::chrono::steady_clock::time_point writeStarted_;
    std::chrono::steady_clock::time_point lastWriteDone_ = std::chrono::steady_clock::now();
    // The client shut its side (end of its data): deadlines::kPeerShutGrace.
    bool peerShut_ = false;
    std::chrono::steady_clock::time_point peerShutAt_;
    std::vector<TagPtr> inFlight_;
    // Its framing (held below), and the batch being written: the framing's
    // spans from spanAt_ on are left.
    ViewerFraming* framing_ = nullptr;
    size_t spanAt_ = 0;
    HandlerMemory writeMemory_;  // for the wait while the socket is full
    std::string endWhy_ = "end of stream";
    bool haveSent_ = false;
    uint32_t lastSentMs_ = 0;
    uint64_t dropped_ = 0;
    std::array<char, 512> readSink_{};
    // Last, after the state that every write touches: the framing, held in
    // the viewer (one allocation per viewer).
    std::variant<UntilCloseFraming, ChunkedFraming, WebSocketFraming, RtmpFraming> framings_;
};

}  // namespace flvtool

#endif
