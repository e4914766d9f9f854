#include "serve/stream/viewer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstring>

#include "output/flv_stream.h"
#include "rtmp/amf0_reader.h"
#include "rtmp/rtmp_server_session.h"
#include "serve/base/deadlines.h"
#include "serve/base/log.h"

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
      framing_(framing),
      head_(std::move(head)),
      stats_(std::move(stats)),
      queue_(limits) {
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
    if (framing_ == Framing::Rtmp) {
        rtmp_ = std::make_unique<RtmpState>();
        rtmp_->writer.SetChunkSize(RtmpServerSession::kPlayChunkSize);
    }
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
        if (self->framing_ == Framing::WebSocket && !self->ReadWebSocket(data, n)) return;
        if (self->framing_ == Framing::Rtmp && !self->ReadRtmp(data, n)) return;
        self->WatchForClose();
    });
}

namespace {

// deleteStream or closeStream: the player's play is over.
bool IsPlayEnd(const std::vector<uint8_t>& command) {
    std::vector<Amf0Value> v;
    if (!ReadAmf0Values(command.data(), command.size(), v) || v.empty()) return false;
    return v[0].type == Amf0Value::Type::String &&
           (v[0].string == "deleteStream" || v[0].string == "closeStream");
}

}  // namespace

size_t Viewer::BuildRtmp(const TagPtr& tag, size_t headAt) {
    RtmpState& r = *rtmp_;
    constexpr uint32_t kStreamId = 1;  // createStream's
    constexpr uint32_t kChunk = RtmpServerSession::kPlayChunkSize;
    auto frame = [&](const uint8_t* bytes, size_t size, uint32_t ms, size_t head) {
        r.spans.resize(RtmpSpans(size - 15, kChunk));
        const size_t n =
            FrameTag(bytes, size, ms, kStreamId, kChunk, r.heads[head], r.spans.data());
        for (size_t i = 0; i < n; ++i)
            r.buffers.push_back(asio::buffer(r.spans[i].data, r.spans[i].size));
    };
    if (tag->kind == LiveTag::Kind::Header) {
        // The metadata and the sequence headers, at the player's 0.
        StreamHeaderParts parts;
        std::string why;
        if (!SplitStreamHeader(tag->bytes.data(), tag->bytes.size(), parts, why)) return 0;
        size_t used = 0;
        for (const FlvTagSpan& t :
             {parts.metadata, parts.avcSequenceHeader, parts.audioSequenceHeader}) {
            if (t) frame(t.data, t.size, 0, headAt + used++);
        }
        return used;
    }
    if (!haveShift_) {
        shift_ = tag->ms;
        haveShift_ = true;
    }
    const int64_t ms = MsBetween(tag->ms, shift_);
    frame(tag->bytes.data(), tag->bytes.size(), static_cast<uint32_t>(std::max<int64_t>(ms, 0)),
          headAt);
    return 1;
}

// What a player sends while it plays: acknowledgements (nothing to do),
// pings (answered between two messages of the stream), and the end of its
// play.
bool Viewer::ReadRtmp(const uint8_t* data, size_t size) {
    RtmpState& r = *rtmp_;
    r.reader.Append(data, size);
    for (;;) {
        std::string error;
        switch (r.reader.Next(r.message, error)) {
            case ChunkReader::Step::NeedMore:
                return true;
            case ChunkReader::Step::Failed:
                Close("RTMP: " + error);
                return false;
            case ChunkReader::Step::Message:
                break;
        }
        const std::vector<uint8_t>& p = r.message.payload;
        if (r.message.type == kRtmpUserControl && p.size() >= 6 && p[0] == 0 && p[1] == 6) {
            // One pong waits at most: a newer ping takes the place of one
            // not answered yet (a player that floods pings and reads
            // nothing holds no more).
            const uint8_t pong[6] = {0, 7, p[2], p[3], p[4], p[5]};
            r.control.clear();
            r.writer.Write(2, kRtmpUserControl, 0, 0, pong, sizeof pong, r.control);
            Pump();
        } else if (r.message.type == kRtmpCommand && IsPlayEnd(p)) {
            endWhy_ = "closed by the player";
            Close(endWhy_);
            return false;
        }
    }
}

bool Viewer::ReadWebSocket(const uint8_t* data, size_t size) {
    while (size > 0) {
        WebSocketReader::Event event;
        const size_t taken = wsReader_.Read(data, size, event);
        data += taken;
        size -= taken;
        switch (event) {
            case WebSocketReader::Event::None:
                break;
            case WebSocketReader::Event::Ping: {
                // Answered between two frames of the stream; a newer ping
                // takes the place of one not answered yet.
                const size_t head =
                    WebSocketHeader(control_.data(), kWsPong, wsReader_.payloadSize());
                std::copy(wsReader_.payload(), wsReader_.payload() + wsReader_.payloadSize(),
                          control_.begin() + static_cast<std::ptrdiff_t>(head));
                controlSize_ = head + wsReader_.payloadSize();
                Pump();
                break;
            }
            case WebSocketReader::Event::Close:
                // The close is answered with the client's own code, after
                // the frame being written, and the connection ends.
                closeCode_ = WebSocketCloseAnswer(wsReader_.closeCode());
                endWhy_ = "closed by the client";
                Finish(true);
                return false;
            case WebSocketReader::Event::Bad:
                Close(std::string("WebSocket: ") + wsReader_.why());
                return false;
        }
    }
    return true;
}

void Viewer::Enqueue(const TagPtr& tag) { queue_.push_back(tag); }

void Viewer::Deliver(const TagPtr& tag) {
    if (closed_ || finishing_ || tag->seq <= skipSeq_) return;
    if (tag->kind == LiveTag::Kind::Header) {
        // The stream's first header, for a viewer that came before it.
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

// The next batch of tags, as the buffers of one gather write: the
// viewer's own tag headers, the shared bodies, and the chunk framing.
void Viewer::Build() {
    bufferCount_ = bufferAt_ = 0;
    inFlight_.clear();
    if (rtmp_) {
        RtmpState& r = *rtmp_;
        r.buffers.clear();
        if (!headSent_) r.buffers.push_back(asio::buffer(head_));
        if (!r.control.empty()) {
            r.controlOut.swap(r.control);
            r.control.clear();
            r.buffers.push_back(asio::buffer(r.controlOut));
        }
        size_t heads = 0;
        while (!queue_.empty() && inFlight_.size() < kMaxBatch) {
            TagPtr tag = queue_.pop_front();
            heads += BuildRtmp(tag, heads);
            inFlight_.push_back(std::move(tag));
        }
        bufferCount_ = r.buffers.size();
        headSent_ = true;
        return;
    }
    if (!headSent_) buffers_[bufferCount_++] = asio::buffer(head_);
    if (controlSize_ > 0) {
        std::copy(control_.begin(), control_.begin() + static_cast<std::ptrdiff_t>(controlSize_),
                  controlOut_.begin());
        buffers_[bufferCount_++] = asio::buffer(controlOut_.data(), controlSize_);
        controlSize_ = 0;
    }
    const size_t chunkAt = bufferCount_;
    // The chunk-size line, or the frame header.
    if (framing_ != Framing::UntilClose) buffers_[bufferCount_++] = asio::const_buffer();
    size_t body = 0;
    while (!queue_.empty() && inFlight_.size() < kMaxBatch) {
        TagPtr tag = queue_.pop_front();
        body += tag->bytes.size();
        if (tag->kind == LiveTag::Kind::Header) {
            buffers_[bufferCount_++] = asio::buffer(tag->bytes);
        } else {
            if (!haveShift_) {
                shift_ = tag->ms;
                haveShift_ = true;
            }
            std::array<uint8_t, 11>& head = heads_[inFlight_.size()];
            std::memcpy(head.data(), tag->bytes.data(), head.size());
            // (A live source's tracks come in arrival order, not quite in
            // order of time: what lies before the viewer's start is at 0.)
            const int64_t ms = MsBetween(tag->ms, shift_);
            SetTagTime(head.data(), static_cast<uint32_t>(std::max<int64_t>(ms, 0)));
            buffers_[bufferCount_++] = asio::buffer(head);
            buffers_[bufferCount_++] =
                asio::buffer(tag->bytes.data() + head.size(), tag->bytes.size() - head.size());
        }
        inFlight_.push_back(std::move(tag));
    }
    if (framing_ == Framing::WebSocket) {
        if (body == 0) {
            --bufferCount_;
        } else {
            buffers_[chunkAt] = asio::buffer(frameHead_.data(),
                                             WebSocketHeader(frameHead_.data(), kWsBinary, body));
        }
    } else if (framing_ == Framing::Chunked) {
        if (body == 0) {
            --bufferCount_;  // the head alone: no empty chunk, which would end the body
        } else {
            // The chunk's size in hex, then CRLF (written by hand: this is
            // once per write of every viewer).
            static const char kHex[] = "0123456789abcdef";
            char digits[16];
            size_t n = 0;
            for (size_t v = body; v != 0; v >>= 4) digits[n++] = kHex[v & 15];
            for (size_t i = 0; i < n; ++i) chunkLine_[i] = digits[n - 1 - i];
            chunkLine_[n++] = '\r';
            chunkLine_[n++] = '\n';
            buffers_[chunkAt] = asio::buffer(chunkLine_, n);
            buffers_[bufferCount_++] = asio::buffer("\r\n", 2);
        }
    }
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
        if (flushed && bufferAt_ == bufferCount_) {
            if (!inFlight_.empty()) Sent();
            if (queue_.empty() && headSent_ && controlSize_ == 0) {
                if (finishing_) WriteEnd();
                return;
            }
            Build();
        }
        size_t n = 0;
        if (flushed) {
            // (At most IOV_MAX at a time: a player's batch may hold more.)
            iovec iov[kMaxBuffers];
            int count = 0;
            const asio::const_buffer* buffers = gather();
            for (size_t i = bufferAt_; i < bufferCount_ && count < int{kMaxBuffers}; ++i) {
                iov[count].iov_base = const_cast<void*>(buffers[i].data());
                iov[count++].iov_len = buffers[i].size();
            }
            n = link_.Send(iov, count, error);
            if (error && error != asio::error::would_block) {
                Close(error.message());
                return;
            }
        }
        Consume(n);
        if (bufferAt_ < bufferCount_ || link_.Pending()) {
            WaitWritable();
            return;
        }
    }
}

void Viewer::Consume(size_t n) {
    stats_->bytesSent += static_cast<uint64_t>(n);
    asio::const_buffer* buffers = gather();
    for (auto left = n; left > 0 && bufferAt_ < bufferCount_;) {
        const size_t size = buffers[bufferAt_].size();
        if (left < size) {
            buffers[bufferAt_] += left;
            break;
        }
        left -= size;
        ++bufferAt_;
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

void Viewer::WriteEnd() {
    if (framing_ == Framing::Rtmp && !rtmp_->end.empty()) {
        // The stream ended: the player is told (UnpublishNotify, Stop).
        writing_ = true;
        writeStarted_ = std::chrono::steady_clock::now();
        link_.AsyncWrite({asio::buffer(rtmp_->end), asio::const_buffer()},
                         [self = shared_from_this()](const asio::error_code&) {
                             self->writing_ = false;
                             self->Close(self->endWhy_);
                         });
        return;
    }
    if (framing_ == Framing::UntilClose || framing_ == Framing::Rtmp) {
        Close(endWhy_);
        return;
    }
    static const char kLastChunk[] = "0\r\n\r\n";
    // A WebSocket close frame with its status code.
    controlOut_[0] = kWsFin | kWsClose;
    controlOut_[1] = 2;
    controlOut_[2] = static_cast<uint8_t>(closeCode_ >> 8);
    controlOut_[3] = static_cast<uint8_t>(closeCode_);
    const asio::const_buffer end = framing_ == Framing::Chunked
                                       ? asio::buffer(kLastChunk, 5)
                                       : asio::buffer(controlOut_.data(), 4);
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    link_.AsyncWrite({end, asio::const_buffer()},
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
