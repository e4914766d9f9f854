#include "rtmp/rtmp_publisher.h"

#include <algorithm>
#include <random>

#include "amf/amf_message.h"
#include "rtmp/amf0_commands.h"
#include "rtmp/amf0_reader.h"

namespace flvtool {
namespace {

// Chunk streams: protocol control on 2 (the protocol's own), commands on
// 3, then data, audio and video on streams of their own, all under 32
// (nginx-rtmp takes no more by default).
constexpr uint8_t kCsidControl = 2;
constexpr uint8_t kCsidCommand = 3;
constexpr uint8_t kCsidData = 5;
constexpr uint8_t kCsidAudio = 6;
constexpr uint8_t kCsidVideo = 7;
constexpr uint32_t kOutChunkSize = 4096;

// Transaction ids of the commands whose _result is awaited.
constexpr int kConnectTransaction = 1;
constexpr int kCreateStreamTransaction = 4;
constexpr int kPollReads = 4;
// The kernel's share of what is sent stays small, so that a server that
// stops reading is noticed by the send timeout within seconds, not after
// the minutes of media that megabytes of socket buffers hold; 256 KiB
// still carries 20 Mbit/s over 100 ms.
constexpr int kSendBuffer = 256 * 1024;

constexpr size_t kHandshakeSize = 1536;

void Be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

uint32_t ReadBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// connect: its command object names the application and, always, a
// well-formed tcUrl (a server may crash without one).
std::vector<uint8_t> ConnectCommand(const RtmpTarget& target) {
    flvpack::AmfMessage connect;
    connect.SetName("connect");
    connect.SetNumber(kConnectTransaction);
    connect.AddProperty("app", AmfText(target.app));
    connect.AddProperty("type", AmfText("nonprivate"));
    connect.AddProperty("flashVer", AmfText("FMLE/3.0 (compatible; flvpack)"));
    connect.AddProperty("tcUrl", AmfText(target.tcUrl));
    return Encode(connect);
}

}  // namespace

RtmpPublisher::RtmpPublisher(RtmpTarget target, const std::atomic<int>* stop)
    : target_(std::move(target)), stop_(stop), socket_(io_) {}

RtmpPublisher::~RtmpPublisher() {
    asio::error_code ignored;
    socket_.close(ignored);
    tls_.reset();
}

RtmpPublisher::Result RtmpPublisher::Open(std::string& error) {
    if (!Connect(error) || (target_.tls && !SecureHandshake(error)) || !Handshake(error)) {
        return Result::Failed;
    }
    // Our chunk size first: some servers read the metadata wrongly when it
    // changes after publish.
    std::vector<uint8_t> size;
    Be32(size, kOutChunkSize);
    writer_.Write(kCsidControl, kRtmpSetChunkSize, 0, 0, size.data(), size.size(), out_);
    writer_.SetChunkSize(kOutChunkSize);

    if (!SendCommand(ConnectCommand(target_), 0, error)) return Result::Failed;
    if (!Wait([&] { return connected_ || refused_; }, "answer to connect", error)) {
        return Result::Failed;
    }
    if (refused_) {
        error = target_.shown + ": the server refused the connection: " + status_;
        return Result::Refused;
    }
    // releaseStream and FCPublish: servers often answer neither, so they
    // are sent without waiting.
    if (!SendCommand(Command("releaseStream", 2, {AmfText(target_.name)}), 0, error) ||
        !SendCommand(Command("FCPublish", 3, {AmfText(target_.name)}), 0, error) ||
        !SendCommand(Command("createStream", kCreateStreamTransaction, {}), 0, error)) {
        return Result::Failed;
    }
    if (!Wait([&] { return haveStream_ || refused_; }, "answer to createStream", error)) {
        return Result::Failed;
    }
    if (refused_) {
        error = target_.shown + ": the server refused createStream: " + status_;
        return Result::Refused;
    }
    if (!SendCommand(Command("publish", 5, {AmfText(target_.name), AmfText("live")}), streamId_,
                     error)) {
        return Result::Failed;
    }
    if (!Wait([&] { return published_ || refused_; }, "NetStream.Publish.Start", error)) {
        return Result::Failed;
    }
    if (refused_) {
        error = target_.shown + ": the server refused to publish: " + status_;
        return Result::Refused;
    }
    // Some servers say NetStream.Publish.Start and then close at once when
    // the name has a publisher already (node-media-server): a moment's
    // wait tells that refusal from a start.
    std::string closed;
    if (!ReadSome(std::chrono::milliseconds(300), closed)) {
        error = target_.shown +
                ": the server closed the connection as the publication began (is the name "
                "published already?)";
        return Result::Refused;
    }
    return Result::Ok;
}

// Runs the handlers until `done` or `limit`, in slices of 100 ms so that a
// stop (Ctrl-C) is seen within one: a server that answers nothing does not
// hold the command for the whole timeout. While closing, the stop is not
// waited for, but no more than a second is given.
void RtmpPublisher::RunFor(std::chrono::milliseconds limit, const bool& done) {
    if (closing_) limit = std::min(limit, std::chrono::milliseconds(1000));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done && (closing_ || !stopped())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        io_.run_for(std::min(left, std::chrono::milliseconds(100)));
        if (io_.stopped()) break;  // nothing left to run
    }
}

// The one way this publisher waits: the operation started, run until it is
// `done` or the time is up; then it is abandoned (cancelled, or the
// connection closed) and its aborted handler run before the caller's
// variables go.
bool RtmpPublisher::Await(const bool& done, std::chrono::milliseconds limit, Abandon abandon) {
    RunFor(limit, done);
    if (done) return true;
    asio::error_code ignored;
    if (abandon == Abandon::Close) {
        socket_.close(ignored);
    } else {
        socket_.cancel(ignored);
    }
    io_.restart();
    io_.run();
    return false;
}

bool RtmpPublisher::Connect(std::string& error) {
    asio::ip::tcp::resolver resolver(io_);
    asio::error_code ec;
    const auto endpoints = resolver.resolve(target_.host, target_.port, ec);
    if (ec) {
        error = target_.shown + ": " + ec.message();
        return false;
    }
    bool done = false;
    asio::async_connect(socket_, endpoints,
                        [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
                            ec = e;
                            done = true;
                        });
    if (!Await(done, timeout_, Abandon::Close)) {
        error = target_.shown + (stopped() ? std::string(": stopped")
                                           : ": no connection within " +
                                                 std::to_string(timeout_.count() / 1000) + " s");
        return false;
    }
    if (ec) {
        error = target_.shown + ": " + ec.message();
        return false;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
    return true;
}

// TLS 1.2 or 1.3 with the name in SNI, the certificate checked by OpenSSL
// (the chain against the system's CAs, the name or address against the
// host) unless --insecure.
bool RtmpPublisher::SecureHandshake(std::string& error) {
    tlsContext_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
    asio::error_code ec;
    tlsContext_->set_default_verify_paths(ec);
    tlsContext_->set_verify_mode(target_.insecure ? asio::ssl::verify_none : asio::ssl::verify_peer,
                                 ec);
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *tlsContext_);
    SSL* ssl = tls_->native_handle();
    asio::ip::make_address(target_.host, ec);  // a name, or an address
    if (ec) {
        SSL_set_tlsext_host_name(ssl, target_.host.c_str());
        SSL_set1_host(ssl, target_.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str());
    }
    bool done = false;
    ec.clear();
    tls_->async_handshake(asio::ssl::stream_base::client, [&](const asio::error_code& e) {
        ec = e;
        done = true;
    });
    if (!Await(done, timeout_, Abandon::Close)) {
        error = target_.shown + (stopped() ? std::string(": stopped")
                                           : ": no TLS handshake from the server within " +
                                                 std::to_string(timeout_.count() / 1000) + " s");
        return false;
    }
    if (ec) {
        const long verified = SSL_get_verify_result(ssl);
        error = target_.shown + (verified != X509_V_OK
                                     ? ": the server's certificate is not trusted: " +
                                           std::string(X509_verify_cert_error_string(verified)) +
                                           " (--insecure skips the check)"
                                     : ": TLS handshake failed: " + ec.message());
        return false;
    }
    return true;
}

// The simple handshake: C0 = version 3; C1 = time, four zero bytes (which
// select the simple handshake), random bytes; then C2 echoes S1.
bool RtmpPublisher::Handshake(std::string& error) {
    out_.assign(1 + kHandshakeSize, 0);
    out_[0] = 3;  // C0: RTMP version
    std::mt19937 random(std::random_device{}());
    for (size_t i = 9; i < out_.size(); ++i) out_[i] = static_cast<uint8_t>(random());
    if (!Send(error)) return false;
    std::vector<uint8_t> s(1 + 2 * kHandshakeSize);
    bool done = false;
    asio::error_code ec;
    Over([&](auto& stream) {
        asio::async_read(stream, asio::buffer(s), [&](const asio::error_code& e, size_t) {
            ec = e;
            done = true;
        });
    });
    if (!Await(done, timeout_, Abandon::Cancel)) {
        error = target_.shown +
                (stopped() ? std::string(": stopped") : ": no RTMP handshake from the server");
        return false;
    }
    if (ec || s[0] != 3) {
        error = target_.shown + ": the server's handshake failed" + (ec ? ": " + ec.message() : "");
        return false;
    }
    out_.assign(s.begin() + 1, s.begin() + 1 + static_cast<std::ptrdiff_t>(kHandshakeSize));
    return Send(error);
}

bool RtmpPublisher::Send(std::string& error) {
    bool done = false;
    asio::error_code ec;
    Over([&](auto& stream) {
        asio::async_write(stream, asio::buffer(out_), [&](const asio::error_code& e, size_t) {
            ec = e;
            done = true;
        });
    });
    if (!Await(done, timeout_, Abandon::Close)) {
        error = target_.shown + (stopped() ? std::string(": stopped")
                                           : ": the server takes nothing (" +
                                                 std::to_string(timeout_.count() / 1000) + " s)");
        published_ = false;
        return false;
    }
    out_.clear();
    if (ec) {
        error = target_.shown + ": connection lost: " + ec.message();
        published_ = false;
        return false;
    }
    return true;
}

bool RtmpPublisher::SendCommand(const std::vector<uint8_t>& amf, uint32_t streamId,
                                std::string& error) {
    writer_.Write(kCsidCommand, kRtmpCommand, 0, streamId, amf.data(), amf.size(), out_);
    return Send(error);
}

template <typename Until>
bool RtmpPublisher::Wait(Until until, const char* what, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!until()) {
        if (stopped()) {
            error = target_.shown + ": stopped";
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = target_.shown + ": no " + what + " from the server within " +
                    std::to_string(timeout_.count() / 1000) + " s";
            return false;
        }
        if (!ReadSome(left, error)) return false;
    }
    return true;
}

bool RtmpPublisher::ReadSome(std::chrono::milliseconds timeout, std::string& error) {
    in_.resize(16384);
    bool done = false;
    size_t n = 0;
    asio::error_code ec;
    Over([&](auto& stream) {
        stream.async_read_some(asio::buffer(in_), [&](const asio::error_code& e, size_t got) {
            ec = e;
            n = got;
            done = true;
        });
    });
    if (!Await(done, timeout, Abandon::Cancel)) return true;  // nothing yet: the caller decides
    if (ec) {
        error = target_.shown + (ec == asio::error::eof ? ": the server closed the connection"
                                                        : ": connection lost: " + ec.message());
        if (!status_.empty()) error += " (" + status_ + ")";
        published_ = false;
        return false;
    }
    return Received(n, error);
}

bool RtmpPublisher::Received(size_t n, std::string& error) {
    received_ += n;
    inbox_.clear();
    if (!reader_.Feed(in_.data(), n, inbox_, error)) {
        error = target_.shown + ": " + error;
        return false;
    }
    for (const RtmpMessage& m : inbox_) {
        if (!Handle(m, error)) return false;
    }
    if (havePong_) {
        writer_.Write(kCsidControl, kRtmpUserControl, 0, 0, pong_.data(), pong_.size(), out_);
        havePong_ = false;
    }
    // Acknowledge each window's worth of bytes received.
    if (window_ != 0 && received_ - acknowledged_ >= window_) {
        acknowledged_ = received_;
        std::vector<uint8_t> seq;
        Be32(seq, static_cast<uint32_t>(received_));
        writer_.Write(kCsidControl, kRtmpAcknowledgement, 0, 0, seq.data(), seq.size(), out_);
    }
    return out_.empty() || Send(error);
}

bool RtmpPublisher::Handle(const RtmpMessage& m, std::string& error) {
    const std::vector<uint8_t>& p = m.payload;
    switch (m.type) {
        case kRtmpSetChunkSize:  // taken by the reader as it reads
            return true;
        case kRtmpWindowAckSize:
            if (p.size() >= 4) window_ = ReadBe32(p.data());
            return true;
        case kRtmpUserControl:
            // PingRequest (6) is answered with a PingResponse (7) carrying
            // the same time: the latest of those read together, once (a
            // server sending nothing but pings must not take every write).
            if (p.size() >= 6 && p[0] == 0 && p[1] == 6) {
                pong_ = {0, 7, p[2], p[3], p[4], p[5]};
                havePong_ = true;
            }
            return true;
        case kRtmpCommand:
            return HandleCommand(p, error);
        default:
            return true;  // Set Peer Bandwidth, Acknowledgement, Abort...: nothing to do
    }
}

// The answers to our commands: _result and _error by transaction, onStatus
// by its code.
bool RtmpPublisher::HandleCommand(const std::vector<uint8_t>& p, std::string& error) {
    std::vector<Amf0Value> v;
    if (!ReadAmf0Values(p.data(), p.size(), v) || v.size() < 2 ||
        v[0].type != Amf0Value::Type::String) {
        return true;  // not for us to judge
    }
    const std::string& name = v[0].string;
    const double transaction = v[1].number;
    const Amf0Value* info = v.size() >= 4 ? &v[3] : v.size() >= 3 ? &v[2] : nullptr;
    if (name == "_result") {
        if (transaction == kConnectTransaction) connected_ = true;
        if (transaction == kCreateStreamTransaction && v.size() >= 4 &&
            v[3].type == Amf0Value::Type::Number) {
            streamId_ = static_cast<uint32_t>(v[3].number);
            haveStream_ = true;
        }
    } else if (name == "_error") {
        if (transaction == kConnectTransaction || transaction == kCreateStreamTransaction) {
            refused_ = true;
            status_ = info ? info->Text("code") + " " + info->Text("description") : "_error";
        }
    } else if (name == "onStatus" && info != nullptr) {
        const std::string code = info->Text("code");
        const std::string level = info->Text("level");
        if (code == "NetStream.Publish.Start") {
            published_ = true;
        } else if (level == "error" || code.find("BadName") != std::string::npos ||
                   code.find("Failed") != std::string::npos ||
                   code.find("Rejected") != std::string::npos) {
            status_ =
                code +
                (info->Text("description").empty() ? "" : " (" + info->Text("description") + ")");
            if (published_) {
                error = target_.shown + ": the server stopped the stream: " + status_;
                published_ = false;
                return false;
            }
            refused_ = true;
        }
    }
    return true;
}

bool RtmpPublisher::Poll(std::string& error) {
    // Non-blocking reads: a closed connection (its FIN) shows only as a
    // read that returns nothing, never as bytes available.
    // At most a few reads each time, so that a server that sends without
    // end cannot keep the media from going out.
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    for (int reads = 0; reads < kPollReads; ++reads) {
        in_.resize(16384);
        size_t n = 0;
        Over([&](auto& stream) { n = stream.read_some(asio::buffer(in_), ec); });
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            error = target_.shown + (ec == asio::error::eof ? ": the server closed the connection"
                                                            : ": connection lost: " + ec.message());
            published_ = false;
            return false;
        }
        if (!Received(n, error)) return false;
    }
    socket_.non_blocking(false, ec);
    return true;
}

bool RtmpPublisher::SendMetadata(const uint8_t* body, size_t size, std::string& error) {
    // "@setDataFrame" before the onMetaData values: the data message that
    // tells a server to keep them and hand them to its players. The AMF0
    // string is the encoder's, cut from a message of that name.
    flvpack::AmfMessage named;
    named.SetName("@setDataFrame");
    std::vector<uint8_t> payload = Encode(named);
    payload.resize(3 + std::string("@setDataFrame").size());  // 02, UI16 length, bytes
    payload.insert(payload.end(), body, body + size);
    writer_.Write(kCsidData, kRtmpData, 0, streamId_, payload.data(), payload.size(), out_);
    return Send(error) && Poll(error);
}

bool RtmpPublisher::SendMedia(uint8_t type, uint32_t timestamp, const uint8_t* body, size_t size,
                              std::string& error) {
    writer_.Write(type == kRtmpAudio ? kCsidAudio : kCsidVideo, type, timestamp, streamId_, body,
                  size, out_);
    return Send(error) && Poll(error);
}

void RtmpPublisher::Close() {
    closing_ = true;
    if (published_) {
        std::string ignored;
        out_.clear();
        const auto unpublish = Command("FCUnpublish", 6, {AmfText(target_.name)});
        const auto remove = Command(
            "deleteStream", 7, {flvpack::AmfValue(std::to_string(streamId_), flvpack::AmfNumber)});
        writer_.Write(kCsidCommand, kRtmpCommand, 0, streamId_, unpublish.data(), unpublish.size(),
                      out_);
        writer_.Write(kCsidCommand, kRtmpCommand, 0, 0, remove.data(), remove.size(), out_);
        Send(ignored);
        published_ = false;
    }
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

}  // namespace flvtool
