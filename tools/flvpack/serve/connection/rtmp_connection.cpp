#include "serve/connection/rtmp_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "serve/admission/admission.h"
#include "serve/admission/play_token.h"
#include "serve/admission/stream_directory.h"
#include "serve/base/deadlines.h"
#include "serve/base/log.h"
#include "serve/base/names.h"
#include "serve/net/peer_address.h"
#include "serve/stream/live_stream.h"
#include "serve/stream/publish_lease.h"

namespace flvtool {
namespace {

constexpr std::chrono::seconds kDeadline = deadlines::kPublish;

}  // namespace

RtmpConnection::RtmpConnection(asio::ip::tcp::socket socket, Admission& admission,
                               ConnectionSlot slot, size_t thread, ReadPacer* pacer, SSL_CTX* tls,
                               bool overCap)
    : overCap_(overCap),
      thread_(thread),
      pacer_(pacer),
      link_(std::move(socket), tls),
      timer_(link_.socket().get_executor()),
      admission_(admission),
      streams_(admission.streams()),
      slot_(std::move(slot)),
      address_(PeerAddress(link_.socket())) {}

void RtmpConnection::Start() {
    asio::error_code ignored;
    link_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    // The TLS handshake (RTMPS) counts against the time to publish.
    Arm(kDeadline);
    link_.AsyncHandshake([self = shared_from_this()](const asio::error_code& error) {
        if (self->closing_) return;
        if (error) {
            self->Close(self->link_.failure());
            return;
        }
        self->Read();
    });
}

// The deadline for what must come next: the handshake and publish, then
// each frame. A publisher that misses it is closed.
void RtmpConnection::Arm(std::chrono::seconds timeout, bool from_now) {
    if (from_now) timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this(), timeout](const asio::error_code& error) {
        if (error || self->closing_) return;
        // Media since the timer was set: due again from the latest.
        const auto due = self->heard_ + timeout;
        if (self->session_.publishing() && due > std::chrono::steady_clock::now()) {
            self->timer_.expires_at(due);
            self->Arm(timeout, false);
            return;
        }
        // Bytes waiting in the socket mean the publisher did send: the
        // server itself did not run (stopped, a paused VM, swapping), and
        // its timer came due before it could read them.
        asio::error_code e;
        if (self->link_.socket().available(e) > 0 && !e) {
            self->Arm(timeout);
            return;
        }
        self->Close(self->session_.publishing()
                        ? "sent nothing for " + deadlines::Shown(kDeadline)
                        : "did not publish within " + deadlines::Shown(kDeadline));
    });
}

void RtmpConnection::Read() {
    if (session_.publishing() && in_.size() < kLargeRead) in_.resize(kLargeRead);
    if (pacer_ != nullptr && begun_ && !link_.secure()) {
        // (Over TLS a record may need several reads: read as it comes.)
        if (!paced_) {
            paced_ = true;
            // The socket stays in the thread's epoll set (Asio keeps it
            // there), so without this every packet would still wake the
            // thread: the kernel now wakes it only once kLowWater bytes
            // wait (a read at a tick takes whatever is there), or for the
            // end of the connection. Kept well below the receive buffer:
            // a mark that needs a larger buffer makes Linux clamp the TCP
            // window to the mark, which would cap a distant encoder's rate.
            const int lowat = static_cast<int>(kLowWater);
            ::setsockopt(link_.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowat,
                         sizeof lowat);
        }
        if (readFull_) {
            asio::post(link_.socket().get_executor(),
                       [self = shared_from_this()] { self->ReadNow(); });
        } else {
            pacer_->Park([self = shared_from_this()] { self->ReadNow(); });
        }
        return;
    }
    link_.AsyncReadSome(
        asio::buffer(in_), [self = shared_from_this()](const asio::error_code& error, size_t n) {
            if (self->closing_) return;
            if (error) {
                self->Close(error == asio::error::eof ? "disconnected" : error.message());
                return;
            }
            std::vector<uint8_t> out;
            std::string why;
            const bool ok = self->session_.Feed(self->in_.data(), n, out, why);
            self->Answered(ok, std::move(out), why);
        });
}

void RtmpConnection::ReadNow() {
    if (closing_) return;
    if (streams_.closed()) {
        Close("server stopping");
        return;
    }
    // Never waits, whatever the socket's mode.
    ssize_t got;
    do {
        got = ::recv(link_.socket().native_handle(), in_.data(), in_.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readFull_ = false;
        pacer_->Park([self = shared_from_this()] { self->ReadNow(); });
        return;
    }
    if (got <= 0) {
        Close(got == 0 ? "disconnected" : std::strerror(errno));
        return;
    }
    const size_t n = static_cast<size_t>(got);
    readFull_ = n == in_.size();
    std::vector<uint8_t> out;
    std::string why;
    const bool ok = session_.Feed(in_.data(), n, out, why);
    Answered(ok, std::move(out), why);
}

void RtmpConnection::Answered(bool ok, std::vector<uint8_t> out, const std::string& why) {
    if (!ok && refusalDelay_.count() > 0) {
        RefuseLater(std::move(out), why);
        return;
    }
    if (ok && played_ != nullptr && session_.playing()) {
        // The play's answers go out first; then the viewer reads.
        handOver_ = true;
        timer_.cancel();
        Write(std::move(out));
        return;
    }
    if (ok && !failure_.empty() && session_.publishing()) session_.PublishFailed(failure_, out);
    if (!out.empty()) Write(std::move(out));
    if (!ok || !failure_.empty()) {
        Close(ok ? failure_ : why);
        return;
    }
    if (streams_.closed()) {
        Close("server stopping");
        return;
    }
    if (session_.deciding()) {
        // Nothing is read until the backend decides (within its timeout;
        // this is the backstop).
        timer_.expires_after(admission_.decisionBackstop());
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error || self->closing_) return;
            self->Close("no decision from the backend");
        });
        return;
    }
    Read();
}

// A wrong key's refusal, sent after the delay its address has earned; the
// connection reads nothing meanwhile.
void RtmpConnection::RefuseLater(std::vector<uint8_t> refusal, const std::string& why) {
    timer_.expires_after(refusalDelay_);
    timer_.async_wait([self = shared_from_this(), refusal = std::move(refusal),
                       why](const asio::error_code& error) mutable {
        if (error || self->closing_) return;
        if (!refusal.empty()) self->Write(std::move(refusal));
        self->Close(why);
    });
}

void RtmpConnection::Write(std::vector<uint8_t> bytes) {
    out_.push_back(std::move(bytes));
    if (out_.size() == 1) WriteNext();
}

void RtmpConnection::WriteNext() {
    link_.AsyncWrite({asio::buffer(out_.front()), asio::const_buffer()},
                     [self = shared_from_this()](const asio::error_code& error) {
                         self->out_.pop_front();
                         if (error) {
                             self->link_.Close();
                             return;
                         }
                         if (!self->out_.empty()) {
                             self->WriteNext();
                         } else if (self->closing_) {
                             self->link_.Close();
                         } else if (self->handOver_) {
                             self->HandOver();
                         }
                     });
}

// play APP/NAME: a stream as HTTP plays it (/APP/NAME.flv; a stream of the
// command line as live/NAME), with the same signed query when the streams
// need one.
StreamRequest RtmpConnection::Asked(const std::string& app, const std::string& name,
                                    const std::string& query) const {
    asio::error_code error;
    StreamRequest r = RequestOf(app + "/" + name, query, address_,
                                link_.socket().remote_endpoint(error).address(), protocol());
    r.app = app;  // as asked, a '/' in the name kept
    r.name = name;
    return r;
}

PlayDecision RtmpConnection::OnPlay(const std::string& app, const std::string& name,
                                    const std::string& query) {
    asked_ = Asked(app, name, query);
    PlayDecision decision;
    const std::string full = app + "/" + name;
    played_ = streams_.Find(full);
    if (played_ == nullptr && app == "live") played_ = streams_.Find(name);
    if (played_ == nullptr || streams_.closed()) {
        played_ = nullptr;
        decision.description = "no stream " + Shown(full);
        streams_.LogRefusal("play of no stream", protocol() + " " + address_ + ": play " +
                                                     Shown(full) + " refused: no such stream");
        return decision;
    }
    if (admission_.CheckPlayToken(asked_, "/" + played_->name() + ".flv") != PlayToken::Good) {
        played_ = nullptr;
        decision.code = "NetStream.Play.Failed";
        decision.description = "this stream plays from signed URLs only";
        return decision;
    }
    if (admission_.AskPlay(
            asked_, link_.socket().get_executor(),
            [self = shared_from_this()](bool allowed) { self->PlayDecided(allowed); })) {
        decision.pending = true;
        return decision;
    }
    decision.accepted = true;
    return decision;
}

void RtmpConnection::PlayDecided(bool allowed) {
    if (closing_) return;
    timer_.cancel();
    PlayDecision decision;
    if (allowed && played_ != nullptr) {
        decision.accepted = true;
    } else {
        played_ = nullptr;
        decision.code = "NetStream.Play.Failed";
        decision.description = "refused by the server's backend";
    }
    std::vector<uint8_t> out;
    std::string why;
    const bool ok = session_.Decided(decision, out, why);
    Answered(ok, std::move(out), why);
}

void RtmpConnection::HandOver() {
    handOver_ = false;
    auto stats = std::make_shared<ViewerStats>();
    stats->address = address_;
    // A player is a viewer: it holds a viewer's connection slot from now
    // on, and gives back its publisher's.
    LiveStream::ViewerSetup setup{std::move(link_),
                                  Viewer::Framing::Rtmp,
                                  std::string(),
                                  stats,
                                  ConnectionSlot(streams_.tally().connections),
                                  nullptr,
                                  {},
                                  nullptr};
    setup.left = admission_.StopHook(asked_);
    slot_ = ConnectionSlot();
    setup.rtmpReader = std::make_unique<ChunkReader>(session_.TakeReader());
    session_.PlayEnded(setup.rtmpEnd);
    // Served by the stream's thread (serve/stream/viewer_placement.h): the
    // connection moves there, from where its session left it.
    const size_t thread = played_->ViewerThread(thread_);
    if (thread != thread_ && setup.link.MoveTo(played_->context(thread))) {
        auto moved = std::make_shared<LiveStream::ViewerSetup>(std::move(setup));
        asio::post(played_->context(thread), [stream = played_, thread, moved] {
            if (!stream->Attach(thread, *moved)) moved->link.Close();
        });
        played_ = nullptr;
        return;
    }
    if (!played_->Attach(thread_, setup)) {
        link_ = std::move(setup.link);
        closing_ = true;
        link_.Close();
    }
    played_ = nullptr;
}

// What closes this publisher from any thread (the control API).
std::function<void()> RtmpConnection::CloseHandle() {
    return [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->link_.socket().get_executor(),
                   [self] { self->Close("closed by the control API"); });
    };
}

void RtmpConnection::Close(const std::string& why) {
    if (closing_) return;
    closing_ = true;
    timer_.cancel();
    if (lease_ != nullptr) lease_->End();
    // A refused publish said so in its own line; a client that never
    // published (a port scan, a flood of handshakes) is limited.
    const std::string line = protocol() + " " + address_ +
                             (streamName_.empty() ? "" : " (" + streamName_ + ")") +
                             ": closed: " + why;
    if (lease_ != nullptr) {
        LogLine(line);
    } else if (!refused_) {
        // Limited per reason, its figures aside ("a message of N bytes").
        std::string kind = why;
        kind.erase(
            std::remove_if(kind.begin(), kind.end(), [](char c) { return c >= '0' && c <= '9'; }),
            kind.end());
        streams_.LogRefusal("closed before publishing: " + kind, line);
    }
    // What is still to go (a refusal) goes first; then the socket closes.
    if (out_.empty()) link_.Close();
}

PublishDecision RtmpConnection::OnPublish(const std::string& app, const std::string& name,
                                          const std::string& query) {
    asked_ = Asked(app, name, query);
    PublishDecision decision;
    asio::error_code error;
    link_.socket().remote_endpoint(error);
    if (error) return decision;  // gone already
    // The rules first; then the backend, if there is one, asked without
    // waiting here; then the claim (which checks the rules again).
    if (!admission_.CheckPublish(asked_, decision, refusalDelay_)) {
        refused_ = true;
        return decision;
    }
    if (!admission_.AskPublish(
            asked_, link_.socket().get_executor(),
            [self = shared_from_this()](bool allowed) { self->PublishDecided(allowed); })) {
        return Claim();
    }
    decision.pending = true;
    return decision;
}

void RtmpConnection::PublishDecided(bool allowed) {
    if (closing_) return;
    timer_.cancel();
    PublishDecision decision;
    if (allowed) {
        decision = Claim();
    } else {
        refused_ = true;
        admission_.PublishRefusedByBackend(asked_, decision);
    }
    std::vector<uint8_t> out;
    std::string why;
    const bool ok = session_.Decided(decision, out, why);
    Answered(ok, std::move(out), why);
}

PublishDecision RtmpConnection::Claim() {
    PublishDecision decision;
    asio::error_code error;
    link_.socket().remote_endpoint(error);
    if (error) return decision;  // gone already
    lease_ = admission_.Claim(asked_, decision, refusalDelay_);
    if (lease_ == nullptr) {
        refused_ = true;
        return decision;
    }
    streamName_ = asked_.full();
    LogLine(protocol() + " " + address_ + ": publishing " + streamName_);
    Arm(kDeadline);
    return decision;
}

void RtmpConnection::OnMedia(uint8_t type, uint32_t timestamp, std::vector<uint8_t>& payload) {
    if (lease_ == nullptr || !failure_.empty()) return;
    MediaPacket packet;
    PublishedMedia::Taken taken = PublishedMedia::Taken::Nothing;
    std::string error;
    if (!media_.Take(type, timestamp, payload, packet, taken, error)) {
        failure_ = error;
        return;
    }
    heard_ = std::chrono::steady_clock::now();
    if (taken == PublishedMedia::Taken::Track && begun_) {
        // New parameters in mid-stream (the encoder's settings changed): the
        // stream takes them at the next key frame.
        if (!lease_->Begin(thread_, media_, link_.secure(), error, CloseHandle())) failure_ = error;
        return;
    }
    if (taken != PublishedMedia::Taken::Frame) return;
    if (!begun_ && Waiting(timestamp)) return;
    if (!begun_) {
        if (!lease_->Begin(thread_, media_, link_.secure(), error, CloseHandle())) {
            failure_ = error;
            return;
        }
        begun_ = true;
        if (pacer_ != nullptr && !link_.secure()) lease_->stream().SetIngestWait(pacer_->tickMs());
    }
    lease_->Frame(packet);
}

// The metadata names the tracks to come (videocodecid, audiocodecid).
void RtmpConnection::OnMetadata(const std::vector<Amf0Value>& values) {
    if (values.empty()) return;
    for (const auto& [name, value] : values[0].properties) {
        const bool given = value.type == Amf0Value::Type::Number && value.number != 0;
        if (name == "videocodecid") announcedVideo_ = given;
        if (name == "audiocodecid") announcedAudio_ = given;
    }
}

// Frames of one track before the other's sequence header, which the
// metadata announced: left out for up to 3 s, so that the stream begins
// with both tracks (a relay, nginx-rtmp's push, sends the audio at once
// and the video from its next key frame).
//
// VP9's record has no picture size: the stream waits the same way for its
// first key frame, which has it, so that the stream header a player reads
// first gives it.
bool RtmpConnection::Waiting(uint32_t timestamp) {
    const bool missing = (announcedVideo_ && media_.video() == nullptr) ||
                         (announcedAudio_ && media_.audio() == nullptr) ||
                         (media_.video() != nullptr && media_.video()->width == 0);
    if (!missing) return false;
    if (!waitStarted_) {
        waitStarted_ = true;
        waitFrom_ = timestamp;
    }
    return timestamp - waitFrom_ < deadlines::kAnnouncedTrack.count();
}

bool RtmpConnection::OnConnect(std::string& description) {
    if (!overCap_) return true;
    description = "too many publishers connected now; try again later";
    refused_ = true;
    streams_.tally().Refused(Refusal::MaxPublishers);
    streams_.LogRefusal(
        "over --max-publishers",
        protocol() + " " + address_ + ": refused: --max-publishers connections held");
    return false;
}

void RtmpConnection::OnUnpublish() {
    if (lease_ != nullptr) lease_->End();
    LogLine(protocol() + " " + address_ + ": " + streamName_ + " unpublished");
}

}  // namespace flvtool
