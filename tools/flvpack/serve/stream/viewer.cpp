#include "serve/stream/viewer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>

#include "output/flv_stream.h"
#include "rtmp/rtmp_server_session.h"
#include "serve/base/deadlines.h"
#include "serve/base/log.h"
#include "serve/framing/http_framing.h"
#include "serve/framing/rtmp_framing.h"
#include "serve/framing/websocket_framing.h"

namespace flvtool {
namespace {

// The kernel's share of the queue stays small, so that the server's own
// bounded queue decides what a slow viewer misses: a modest send buffer
// (kClientSendBuffer), and writability reported only once little is left
// unsent.
constexpr int kNotSentLowWater = 16 * 1024;

}  // namespace

const char* Viewer::Protocol(Framing framing, bool secure) {
    switch (framing) {
        case Framing::WebSocket:
            return secure ? "wss" : "ws";
        case Framing::Rtmp:
            return secure ? "rtmps" : "rtmp";
        default:
            return secure ? "https" : "http";
    }
}

Viewer::Viewer(Link link, const ViewerLimits& limits, std::string stream, Framing framing,
               std::string head, std::shared_ptr<ViewerStats> stats, ConnectionSlot slot,
               Leave leave)
    : link_(std::move(link)),
      limits_(limits),
      stream_(std::move(stream)),
      leave_(std::move(leave)),
      slot_(std::move(slot)),
      head_(std::move(head)),
      stats_(std::move(stats)),
      queue_(limits),
      framings_(std::in_place_type<UntilCloseFraming>) {
    switch (framing) {
        case Framing::UntilClose:
            framing_ = &std::get<UntilCloseFraming>(framings_);
            break;
        case Framing::Chunked:
            framing_ = &framings_.emplace<ChunkedFraming>();
            break;
        case Framing::WebSocket:
            framing_ = &framings_.emplace<WebSocketFraming>();
            break;
        case Framing::Rtmp:
            AdoptRtmp(ChunkReader(64 * 1024), {});
            break;
    }
    asio::ip::tcp::socket& socket = link_.socket();
    asio::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kClientSendBuffer), ignored);
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
#ifdef TCP_NOTSENT_LOWAT
    const int lowWater = kNotSentLowWater;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater,
                 sizeof lowWater);
#endif
    inFlight_.reserve(kMaxBatch);
}

void Viewer::AdoptRtmp(ChunkReader reader, std::vector<uint8_t> end) {
    framing_ = &framings_.emplace<RtmpFraming>(RtmpServerSession::kPlayChunkSize, std::move(reader),
                                               std::move(end));
}

void Viewer::Start(const JoinPoint& at) {
    skipSeq_ = at.seq;
    hasVideo_ = at.hasVideo;
    if (at.header) {
        Enqueue(at.header);
        headerQueued_ = true;
    }
    for (const TagPtr& tag : at.gop) {
        Enqueue(tag);
        // The viewer's time starts at the GOP's earliest frame, which may
        // be audio that came after the key frame.
        if (!tag->media()) continue;
        if (!haveShift_ || MsBetween(tag->ms, shift_) < 0) shift_ = tag->ms;
        haveShift_ = true;
    }
    // No cached GOP: the picture starts at the next key frame.
    waitKey_ = hasVideo_ && at.gop.empty();
    if (!at.gop.empty()) {
        liveMs_ = at.gop.back()->flowMs;
        backlogMs_ = static_cast<uint32_t>(MsBetween(liveMs_, at.gop.front()->flowMs));
    }
    backlogBytes_ = queue_.bytes();
    WatchForClose();
    Pump();
}

// Nothing more is read from a viewer; a read that ends is its leaving
// (between writes too, while the source is away).
void Viewer::WatchForClose() {
    link_.AsyncReadSome(asio::buffer(readSink_), [self = shared_from_this()](
                                                     const asio::error_code& error, size_t n) {
        if (self->closed_) return;
        if (error == asio::error::eof) {
            // The client has shut its side: it may still read (a client
            // that half-closes after its request, as `nc -N` does), so it
            // keeps the stream while writes to it succeed; a client that
            // is gone is told by the next write, or by Check when nothing
            // has been written for a while.
            self->peerShut_ = true;
            self->peerShutAt_ = std::chrono::steady_clock::now();
            return;
        }
        if (error) {
            self->Close(error.message());
            return;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(self->readSink_.data());
        if (!self->Heard(data, n)) return;
        self->WatchForClose();
    });
}

// What a client sends while it watches: a ping (answered between two
// batches of the stream), its close, or bytes that break its protocol.
bool Viewer::Heard(const uint8_t* data, size_t size) {
    for (;;) {
        std::string why;
        switch (framing_->Hear(data, size, why)) {
            case ViewerFraming::Heard::Nothing:
                return true;
            case ViewerFraming::Heard::Answer:
                Pump();
                if (closed_) return false;
                break;
            case ViewerFraming::Heard::Finish:
                endWhy_ = why;
                Finish(true);
                return false;
            case ViewerFraming::Heard::Close:
                endWhy_ = why;
                Close(why);
                return false;
        }
    }
}

void Viewer::Enqueue(const TagPtr& tag) { queue_.push_back(tag); }

void Viewer::Deliver(const TagPtr& tag) {
    if (closed_ || finishing_ || tag->seq <= skipSeq_) return;
    if (tag->kind == LiveTag::Kind::Header) {
        // The stream's first header, for a viewer that came before it (and
        // the tracks: after a drop, a stream without video goes on at its
        // next frame, not at a key frame that never comes).
        BoundedQueue::HeaderTaken(*tag, hasVideo_, waitKey_);
        if (!headerQueued_) {
            Enqueue(tag);
            headerQueued_ = true;
        }
        return;
    }
    if (!headerQueued_) return;
    if (tag->media()) {
        liveMs_ = tag->flowMs;
        // Waiting for a key frame: after drops nothing goes until then; a
        // viewer that joined with no cached GOP (one too long to cache, or
        // none yet) gets the audio meanwhile.
        if (waitKey_ && (shedding_ || tag->kind == LiveTag::Kind::Video)) {
            if (tag->kind != LiveTag::Kind::Video || !tag->keyFrame) {
                if (shedding_) ++dropped_;
                stats_->framesDropped = dropped_;
                return;
            }
            waitKey_ = false;
            shedding_ = false;
        }
    }
    Enqueue(tag);
    if (OverBound()) Shed();
}

bool Viewer::OverBound() const { return queue_.Over(liveMs_, backlogMs_, backlogBytes_); }

void Viewer::Shed() {
    const uint64_t before = dropped_;
    // First the P-frames, then everything but the headers: the viewer
    // goes on at the next key frame (audio only: at the next frame).
    bool openGop = false;
    dropped_ += queue_.DropPFrames(openGop);
    if (openGop) waitKey_ = true;
    if (OverBound()) {
        dropped_ += queue_.DropMedia();
        waitKey_ = hasVideo_;
    }
    backlogMs_ = 0;
    backlogBytes_ = 0;
    if (dropped_ != before) {
        // One line per episode: until the viewer has caught up (sent all
        // it had queued), further drops are only counted (its "left" line
        // gives the total).
        if (!behindLogged_) {
            LogLine(stream_ + ": viewer " + stats_->address +
                    " fell behind; dropping frames, going on at the next key frame");
            behindLogged_ = true;
        }
        shedding_ = waitKey_;
        stats_->framesDropped = dropped_;
    }
}

// The next batch of tags, as the spans of one gather write: the viewer's
// own tag headers and framing, and the shared bodies.
void Viewer::Build() {
    spanAt_ = 0;
    inFlight_.clear();
    framing_->Begin(headSent_ ? nullptr : &head_);
    while (!queue_.empty() && inFlight_.size() < kMaxBatch) {
        TagPtr tag = queue_.pop_front();
        const bool header = tag->kind == LiveTag::Kind::Header;
        uint32_t ms = 0;
        if (!header) {
            if (!haveShift_) {
                shift_ = tag->ms;
                haveShift_ = true;
            }
            // (A live source's tracks come in arrival order, not quite in
            // order of time: what lies before the viewer's start is at 0.)
            ms = static_cast<uint32_t>(std::max<int64_t>(MsBetween(tag->ms, shift_), 0));
        }
        framing_->Add(tag->bytes.data(), tag->bytes.size(), header, ms);
        inFlight_.push_back(std::move(tag));
    }
    framing_->End();
    headSent_ = true;
}

// Writes what is queued, in batches, straight from here while the socket
// takes it: no completion to wait for, no trip through the event loop, so
// a thread serving thousands of viewers spends its time in the writes.
// When the socket is full, the rest waits for it to drain (and the queue
// grows, up to the viewer's bounds).
void Viewer::Pump() {
    if (writing_ || closed_) return;
    for (;;) {
        // Over TLS, the last batch's ciphertext goes out before the next
        // (a plain viewer never has any: no call).
        asio::error_code error;
        const bool flushed = !link_.Pending() || link_.Flush(error);
        if (error) {
            Close(error.message());
            return;
        }
        size_t spans = framing_->count();
        if (flushed && spanAt_ == spans) {
            if (!inFlight_.empty()) Sent();
            if (queue_.empty() && headSent_ && !framing_->controlWaiting()) {
                if (finishing_) WriteEnd();
                return;
            }
            Build();
            spans = framing_->count();
        }
        size_t n = 0;
        if (flushed) {
            // (At most this many at a time: a player's batch may hold more.)
            constexpr int kMaxIov = 2 * kMaxBatch + 4;
            iovec iov[kMaxIov];
            int count = 0;
            const WireSpan* batch = framing_->spans();
            for (size_t i = spanAt_; i < spans && count < kMaxIov; ++i) {
                iov[count].iov_base = const_cast<uint8_t*>(batch[i].data);
                iov[count++].iov_len = batch[i].size;
            }
            n = link_.Send(iov, count, error);
            if (error && error != asio::error::would_block) {
                Close(error.message());
                return;
            }
        }
        Consume(n);
        if (spanAt_ < spans || link_.Pending()) {
            WaitWritable();
            return;
        }
    }
}

void Viewer::Consume(size_t n) {
    stats_->bytesSent += static_cast<uint64_t>(n);
    WireSpan* spans = framing_->spans();
    const size_t count = framing_->count();
    for (auto left = n; left > 0 && spanAt_ < count;) {
        WireSpan& span = spans[spanAt_];
        if (left < span.size) {
            span.data += left;
            span.size -= left;
            break;
        }
        left -= span.size;
        ++spanAt_;
    }
}

void Viewer::WaitWritable() {
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    link_.socket().async_wait(
        asio::socket_base::wait_write,
        asio::bind_allocator(HandlerAllocator<int>(writeMemory_),
                             [self = shared_from_this()](const asio::error_code& error) {
                                 self->writing_ = false;
                                 if (error) {
                                     self->Close(error == asio::error::operation_aborted
                                                     ? "closed"
                                                     : error.message());
                                     return;
                                 }
                                 self->Pump();
                             }));
}

// A batch is out.
void Viewer::Sent() {
    if (peerShut_) lastWriteDone_ = std::chrono::steady_clock::now();
    for (size_t i = inFlight_.size(); i-- > 0;) {
        if (inFlight_[i]->media()) {
            lastSentMs_ = inFlight_[i]->flowMs;
            haveSent_ = true;
            break;
        }
    }
    inFlight_.clear();
    if (queue_.empty()) {
        backlogMs_ = 0;
        backlogBytes_ = 0;
        if (!waitKey_) behindLogged_ = false;  // caught up: the episode is over
    }
}

void Viewer::Finish(bool now) {
    if (closed_ || finishing_) return;
    finishing_ = true;
    if (now) {
        queue_.clear();
    }
    Pump();
}

// The stream's end, as the framing says it (the last chunk, a close frame,
// an RTMP player told UnpublishNotify and Stop), then the close.
void Viewer::WriteEnd() {
    const WireSpan end = framing_->Ending();
    if (end.size == 0) {
        Close(endWhy_);
        return;
    }
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    link_.AsyncWrite({asio::buffer(end.data, end.size), asio::const_buffer()},
                     [self = shared_from_this()](const asio::error_code&) {
                         self->writing_ = false;
                         self->Close(self->endWhy_);
                     });
}

void Viewer::Check(std::chrono::steady_clock::time_point now, uint32_t liveMs) {
    if (closed_) return;
    if (haveSent_) {
        stats_->behindMs = MsBetween(liveMs, lastSentMs_);
        stats_->ObserveBehind(stats_->behindMs);
    }
    if (writing_ && now - writeStarted_ > std::chrono::milliseconds(limits_.stallMs)) {
        Close("stalled for " + std::to_string(limits_.stallMs / 1000) + " s");
        return;
    }
    if (peerShut_ && now - peerShutAt_ > deadlines::kPeerShutGrace &&
        now - lastWriteDone_ > deadlines::kPeerShutGrace) {
        Close("disconnected");
    }
}

void Viewer::CloseSoon(const std::string& why) {
    asio::post(link_.socket().get_executor(),
               [self = shared_from_this(), why] { self->Close(why); });
}

void Viewer::Close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    link_.Close();
    queue_.clear();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - joined_).count();
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: viewer %s left (%s) after %.1f s, %llu bytes, %llu dropped", stream_.c_str(),
                  stats_->address.c_str(), why.c_str(), seconds,
                  static_cast<unsigned long long>(stats_->bytesSent.load()),
                  static_cast<unsigned long long>(dropped_));
    LogLine(line);
    // Last: the fan-out may hold the only other reference.
    auto keep = shared_from_this();
    Leave leave = std::move(leave_);
    leave(this);
}

}  // namespace flvtool
