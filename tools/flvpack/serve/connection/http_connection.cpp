#include "serve/connection/http_connection.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "serve/admission/admission.h"
#include "serve/admission/play_token.h"
#include "serve/admission/stream_directory.h"
#include "serve/admission/stream_request.h"
#include "serve/backend/control_api.h"
#include "serve/base/deadlines.h"
#include "serve/base/gzip.h"
#include "serve/base/hmac.h"
#include "serve/base/log.h"
#include "serve/base/names.h"
#include "serve/net/peer_address.h"
#include "serve/net/websocket.h"
#include "serve/pages/status_pages.h"
#include "serve/pages/web_page.h"
#include "serve/serve_options.h"
#include "serve/stream/viewer.h"

namespace flvtool {
namespace {

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 426:
            return "Upgrade Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// Whether a header's comma-separated list holds `token` (any case).
bool HasToken(const std::string* value, const char* token) {
    if (value == nullptr) return false;
    const size_t n = std::strlen(token);
    size_t at = 0;
    while (at <= value->size()) {
        size_t end = value->find(',', at);
        if (end == std::string::npos) end = value->size();
        size_t a = at, b = end;
        while (a < b && ((*value)[a] == ' ' || (*value)[a] == '\t')) ++a;
        while (b > a && ((*value)[b - 1] == ' ' || (*value)[b - 1] == '\t')) --b;
        if (b - a == n && strncasecmp(value->data() + a, token, n) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Every response may be read by a page of another origin: the streams
// are public, and a player on any site may play them.
const char kCors[] = "Access-Control-Allow-Origin: *\r\n";

}  // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, Admission& admission,
                               const ServeOptions& options, HlsOrigin* hls, ConnectionSlot slot,
                               size_t thread, SSL_CTX* tls)
    : link_(std::move(socket), tls),
      timer_(link_.socket().get_executor()),
      admission_(admission),
      streams_(admission.streams()),
      options_(options),
      slot_(std::move(slot)),
      hls_(hls),
      thread_(thread) {}

HttpConnection::HttpConnection(Link link, Admission& admission, const ServeOptions& options,
                               HlsOrigin* hls, ConnectionSlot slot, size_t thread)
    : link_(std::move(link)),
      timer_(link_.socket().get_executor()),
      admission_(admission),
      streams_(admission.streams()),
      options_(options),
      slot_(std::move(slot)),
      hls_(hls),
      thread_(thread),
      secured_(true) {}

bool HttpConnection::MoveToStreamThread(LiveStream& stream, const HttpRequest& request) {
    const size_t thread = stream.ViewerThread(thread_);
    if (thread == thread_) return false;
    if (!link_.MoveTo(stream.context(thread))) {
        if (link_.socket().is_open()) return false;  // not moved: served here
        timer_.cancel();
        return true;  // lost on the way
    }
    // The request's deadline is over; nothing is outstanding here.
    timer_.cancel();
    handedOver_ = true;
    std::shared_ptr<HttpConnection> moved(
        new HttpConnection(std::move(link_), admission_, options_, hls_, std::move(slot_), thread));
    asio::post(stream.context(thread), [moved, request] { moved->Handle(request); });
    return true;
}

void HttpConnection::Start() {
    // As for viewers, the kernel holds little of a response (the page, the
    // 275 KB player) for a client that does not read: the deadline then
    // decides, and ten thousand such clients cannot tie up gigabytes of
    // socket buffers.
    asio::error_code ignored;
    link_.socket().set_option(asio::socket_base::send_buffer_size(kClientSendBuffer), ignored);
    // A request head that does not come in time: the connection is closed,
    // so that idle connections cannot pile up. The time counts from the
    // connection: a TLS handshake that stalls is closed at the same time.
    timer_.expires_after(std::chrono::milliseconds(options_.requestTimeoutMs));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->handedOver_ || !self->response_.empty()) return;
        if (!self->secured_) {
            self->link_.Close();
            return;
        }
        self->Respond(408, "text/plain", "no complete request in time\n", false);
    });
    reading_ = true;
    link_.AsyncHandshake([self = shared_from_this()](const asio::error_code& error) {
        self->reading_ = false;
        if (error) {
            // Not logged: anyone can start a handshake and drop it.
            self->timer_.cancel();
            self->link_.Close();
            return;
        }
        self->secured_ = true;
        self->Read();
    });
}

void HttpConnection::Read() {
    const size_t at = buffer_.size();
    buffer_.resize(at + 2048);
    reading_ = true;
    link_.AsyncReadSome(asio::buffer(&buffer_[at], 2048),
                        [self = shared_from_this(), at](const asio::error_code& error, size_t n) {
                            self->reading_ = false;
                            self->buffer_.resize(at + n);
                            if (!self->response_.empty()) {
                                // Answered while this read waited (408): it goes on as the
                                // drain's read, which ends the connection when the client
                                // closes, or the drain's timer does.
                                if (!self->handedOver_) self->DrainRead(error);
                                return;
                            }
                            if (error) {
                                self->timer_.cancel();
                                self->link_.Close();
                                return;
                            }
                            self->Parse();
                        });
}

void HttpConnection::Parse() {
    HttpRequest request;
    size_t length = 0;
    const HttpParse parsed =
        ParseHttpRequest(buffer_.data(), buffer_.size(), HttpLimits{}, request, length);
    if (parsed == HttpParse::Incomplete) {
        Read();
        return;
    }
    // After a request that is not understood, nothing that follows can be
    // told apart: the connection closes.
    keepAlive_ = false;
    switch (parsed) {
        case HttpParse::Incomplete:
        case HttpParse::Complete:
            break;
        case HttpParse::Bad:
            Respond(400, "text/plain", "malformed request\n", false);
            return;
        case HttpParse::TooLarge:
            Respond(431, "text/plain", "request head too large\n", false);
            return;
        case HttpParse::BadVersion:
            Respond(505, "text/plain", "HTTP/1.0 or HTTP/1.1 only\n", false);
            return;
    }
    buffer_.erase(0, length);
    // HTTP/1.1 keeps the connection unless told not to; HTTP/1.0 only when
    // asked. A server that stops answers the last.
    const std::string* connection = request.header("connection");
    keepAlive_ = (request.minorVersion >= 1 ? !HasToken(connection, "close")
                                            : HasToken(connection, "keep-alive")) &&
                 !streams_.closed();
    Handle(request);
}

void HttpConnection::Handle(const HttpRequest& request) {
    const bool head = request.method == "HEAD";
    // No request here has a body: one announced (chunked, or a length other
    // than 0, or a length that is no number) is refused, since reading on
    // past it would take the body for the next request.
    const std::string* length = request.header("content-length");
    if (request.header("transfer-encoding") != nullptr || (length != nullptr && *length != "0")) {
        keepAlive_ = false;
        Respond(400, "text/plain", "requests with a body are not taken here\n", false);
        return;
    }
    if (request.path.rfind("/api/", 0) == 0) {
        HandleControl(request, head);
        return;
    }
    if (request.method == "OPTIONS") {
        // A CORS preflight: any page may GET the streams.
        Respond(204, "", "", false,
                "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
                "Access-Control-Allow-Headers: *\r\n"
                "Access-Control-Max-Age: 86400\r\n");
        return;
    }
    if (request.method != "GET" && !head) {
        Respond(405, "text/plain", "only GET, HEAD and OPTIONS\n", false,
                "Allow: GET, HEAD, OPTIONS\r\n");
        return;
    }
    const std::string& path = request.path;
    HlsTarget hls;
    if (hls_ != nullptr && ParseHlsPath(path, hls)) {
        ServeHls(request, hls, head);
        return;
    }
    if (path == "/" || path == "/index.html") {
        RespondStatic(200, "text/html; charset=utf-8", IndexPage(), head);
    } else if (path == "/mpegts.js" && !MpegtsJs().empty()) {
        RespondStatic(200, "text/javascript", MpegtsJs(), head);
    } else if (path == "/hls.js" && !HlsJs().empty()) {
        RespondStatic(200, "text/javascript", HlsJs(), head);
    } else if (path == "/list") {
        Respond(200, "application/json",
                PublicStreamsJson(Status(), !streams_.secrets()->playSecret.empty()), head);
    } else if ((path == "/streams" || path == "/metrics") && !StatsAllowed()) {
        streams_.tally().Refused(Refusal::StatsAddress);
        Respond(403, "text/plain", "the statistics are for this machine and --stats-allow only\n",
                head);
    } else if (path == "/streams") {
        Respond(200, "application/json", StreamsJson(Status()), head);
    } else if (path == "/metrics") {
        Respond(200, "text/plain; version=0.0.4", Metrics(Status(), streams_.tally()), head);
    } else if (path.size() > 5 && path.compare(path.size() - 4, 4, ".flv") == 0 &&
               std::count(path.begin(), path.end(), '/') <= 2) {
        // /NAME.flv, or /APP/NAME.flv for a published stream.
        ServeStream(request, path.substr(1, path.size() - 5), head);
    } else {
        Respond(404, "text/plain", "no such page or stream\n", head);
    }
}

// The control API (serve/backend/control_api.h), for the statistics
// pages' clients with its token.
void HttpConnection::HandleControl(const HttpRequest& request, bool head) {
    const std::string& token = streams_.secrets()->apiToken;
    const bool allowed = StatsAllowed();
    asio::error_code ec;
    const asio::ip::address peer = link_.socket().remote_endpoint(ec).address();
    // After wrong tokens an address waits, as a publisher after wrong
    // keys; here it is told so at once (a delayed answer would hold a
    // connection, and a flood of them every connection slot).
    const auto wait =
        allowed && !token.empty() ? streams_.ApiWait(peer) : std::chrono::milliseconds(0);
    if (wait.count() > 0) {
        streams_.tally().Refused(Refusal::ApiToken);
        const std::string seconds = std::to_string((wait.count() + 999) / 1000);
        Respond(429, "text/plain",
                "wrong tokens from this address: try again in " + seconds + " s\n", head,
                "Retry-After: " + seconds + "\r\n");
        return;
    }
    const ControlAnswer a = Control(request, allowed, token, streams_);
    // (The token is looked at only for the API's own path.)
    if (allowed && !token.empty() && request.path == "/api/close") {
        streams_.ApiTokenChecked(peer, a.status != 401);
    }
    if (a.status == 401) {
        streams_.tally().Refused(Refusal::ApiToken);
        streams_.LogRefusal("control API token", "http " + PeerAddress(link_.socket()) +
                                                     ": control API: wrong or missing token");
    } else if (a.status == 403) {
        streams_.tally().Refused(Refusal::StatsAddress);
    }
    if (a.status == 200) {
        LogLine("http " + PeerAddress(link_.socket()) + ": control API: close " +
                Shown(request.query));
    }
    Respond(a.status, "text/plain", a.body, head, a.headers);
}

std::vector<StreamStatus> HttpConnection::Status() const {
    std::vector<StreamStatus> status = streams_.Status();
    if (hls_ != nullptr) hls_->Fill(status);
    return status;
}

bool HttpConnection::StatsAllowed() const {
    asio::error_code error;
    const auto peer = link_.socket().remote_endpoint(error);
    return !error && options_.statsAllow.Allows(peer.address());
}

bool HttpConnection::PlayAllowed(const HttpRequest& request, bool headOnly) {
    StreamRequest asked;
    asked.query = request.query;
    const PlayToken token = admission_.CheckPlayToken(asked, request.path);
    if (token == PlayToken::Good) return true;
    const char* why = token == PlayToken::Missing ? "no play token (expires=, token=)\n"
                      : token == PlayToken::Expired
                          ? "the play token has expired\n"
                          : "the play token is not good for this stream\n";
    Respond(403, "text/plain", why, headOnly);
    return false;
}

bool HttpConnection::StreamHead(const HttpRequest& request, bool headOnly, Viewer::Framing& framing,
                                std::string& head) {
    // HTTP/1.1: chunked, so that the end of the stream is told apart from
    // a lost connection; HTTP/1.0 knows no chunks: the body ends at close.
    // A WebSocket upgrade: binary frames.
    framing = request.minorVersion >= 1 ? Viewer::Framing::Chunked : Viewer::Framing::UntilClose;
    if (headOnly || !HasToken(request.header("upgrade"), "websocket")) {
        head =
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: video/x-flv\r\n"
            "Cache-Control: no-cache\r\n"
            // nginx's signal not to buffer a proxied response: a reverse
            // proxy in front (TLS, load balancing) adds no delay.
            "X-Accel-Buffering: no\r\n";
        head += kCors;
        head += framing == Viewer::Framing::Chunked ? "Transfer-Encoding: chunked\r\n" : "";
        head += "Connection: close\r\n\r\n";
        return true;
    }
    const std::string* key = request.header("sec-websocket-key");
    const std::string* version = request.header("sec-websocket-version");
    if (version == nullptr || *version != "13") {
        Respond(426, "text/plain", "WebSocket version 13 only\n", false,
                "Sec-WebSocket-Version: 13\r\n");
        return false;
    }
    if (request.minorVersion < 1 || key == nullptr || key->size() != 24 ||
        !HasToken(request.header("connection"), "upgrade")) {
        Respond(400, "text/plain", "not a WebSocket handshake\n", false);
        return false;
    }
    framing = Viewer::Framing::WebSocket;
    head =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        WebSocketAccept(*key) + "\r\n\r\n";
    return true;
}

void HttpConnection::ServeStream(const HttpRequest& request, const std::string& name,
                                 bool headOnly) {
    keepAlive_ = false;  // the connection becomes the viewer's
    if (!PlayAllowed(request, headOnly)) return;
    const std::shared_ptr<LiveStream> stream = streams_.Find(name);
    if (stream == nullptr || streams_.closed()) {
        Respond(404, "text/plain", "no stream '" + name + "'\n", headOnly);
        return;
    }
    if (!headOnly && MoveToStreamThread(*stream, request)) return;
    Viewer::Framing framing;
    std::string head;
    if (!StreamHead(request, headOnly, framing, head)) return;
    if (headOnly) {
        response_ = std::move(head);
        body_ = nullptr;
        Write();
        return;
    }
    asio::error_code ec;
    const StreamRequest asked = RequestOf(name, request.query, PeerAddress(link_.socket()),
                                          link_.socket().remote_endpoint(ec).address(),
                                          Viewer::Protocol(framing, link_.secure()));
    // The backend decides (within its timeout: the request's own deadline
    // is over); nothing is read meanwhile.
    const bool asking = admission_.AskPlay(
        asked, link_.socket().get_executor(),
        [self = shared_from_this(), stream, framing, head, asked](bool allowed) mutable {
            if (allowed) {
                self->Attach(stream, framing, std::move(head), asked);
                return;
            }
            self->Respond(403, "text/plain", "refused\n", false);
        });
    if (asking) {
        timer_.cancel();
        return;
    }
    Attach(stream, framing, std::move(head), asked);
}

void HttpConnection::ServeHls(const HttpRequest& request, const HlsTarget& target, bool headOnly) {
    const std::shared_ptr<LiveStream> stream = streams_.Find(target.stream);
    if (stream == nullptr || streams_.closed()) {
        Respond(404, "text/plain", "no stream '" + target.stream + "'\n", headOnly);
        return;
    }
    auto parked = std::make_unique<Parked>();
    parked->target = target;
    parked->reload = ParseHlsReload(request.query);
    parked->headOnly = headOnly;
    parked->id = ++parkedCount_;
    if (const std::string* tag = request.header("if-none-match")) parked->ifNoneMatch = *tag;
    parked->gzip = AcceptsGzip(request.header("accept-encoding"));
    if (target.resource != HlsResource::Multivariant) {
        parked->hls = hls_->Find(stream, target.session);
        if (parked->hls == nullptr) {
            Respond(404, "text/plain",
                    "this HLS session of '" + target.stream +
                        "' is over: load the stream's playlist again\n",
                    headOnly);
            return;
        }
        if (!HlsSigned(request, target)) {
            Respond(403, "text/plain", "not signed for this stream's HLS\n", headOnly);
            return;
        }
        SeenBy(*parked->hls);
        parked->query = HlsQuery(target.stream, target.session);
        parked_ = std::move(parked);
        AnswerHlsNow(false);
        return;
    }
    // The multivariant playlist starts a player's session: the token, as
    // for HTTP-FLV (signed for the stream's .flv path), and the backend
    // asked, once; what it lists then plays on the session's signature.
    StreamRequest tokenAsked;
    tokenAsked.query = request.query;
    const PlayToken token = admission_.CheckPlayToken(tokenAsked, "/" + target.stream + ".flv");
    if (token != PlayToken::Good) {
        Respond(403, "text/plain",
                token == PlayToken::Missing   ? "no play token (expires=, token=)\n"
                : token == PlayToken::Expired ? "the play token has expired\n"
                                              : "the play token is not good for this stream\n",
                headOnly);
        return;
    }
    auto start = [this, stream](std::unique_ptr<Parked> p) {
        p->hls = hls_->For(stream);
        if (p->hls == nullptr) {
            Respond(503, "text/plain", "the server is stopping\n", p->headOnly);
            return;
        }
        SeenBy(*p->hls);
        p->query = HlsQuery(stream->name(), p->hls->session());
        parked_ = std::move(p);
        AnswerHlsNow(false);
    };
    asio::error_code ec;
    const StreamRequest asked =
        RequestOf(target.stream, request.query, PeerAddress(link_.socket()),
                  link_.socket().remote_endpoint(ec).address(), link_.secure() ? "hlss" : "hls");
    std::shared_ptr<Parked> holder(parked.release());
    const bool asking =
        admission_.AskPlay(asked, link_.socket().get_executor(),
                           [self = shared_from_this(), holder, start](bool allowed) mutable {
                               if (!allowed) {
                                   self->Respond(403, "text/plain", "refused\n", false);
                                   return;
                               }
                               start(std::make_unique<Parked>(std::move(*holder)));
                           });
    if (asking) {
        timer_.cancel();
        return;
    }
    start(std::make_unique<Parked>(std::move(*holder)));
}

void HttpConnection::AnswerHlsNow(bool waited) {
    Parked& p = *parked_;
    uint32_t holdMs = 0;
    uint64_t seen = 0;
    const std::string mediaUri = MediaPlaylistUri(p.target.stream, p.hls->session()) + p.query;
    const HlsAnswer answer = p.hls->WithRenders(
        [&](const HlsSegmenter& segmenter, HlsRenderCache& renders) {
            holdMs = deadlines::kHlsHoldTargets * segmenter.targetDurationS() * 1000;
            return AnswerHls(segmenter, p.hls->session(), p.target, p.reload, p.query, mediaUri,
                             waited, &renders);
        },
        &seen);
    if (answer.hold) {
        if (!p.timed) {
            p.timed = true;
            timer_.expires_after(std::chrono::milliseconds(holdMs));
            timer_.async_wait([self = shared_from_this(), id = p.id](const asio::error_code& e) {
                if (e || self->parked_ == nullptr || self->parked_->id != id) return;
                self->AnswerHlsNow(true);
            });
        }
        const bool parked = p.hls->Wait(link_.socket().get_executor(), seen,
                                        [self = shared_from_this(), id = p.id] {
                                            if (self->parked_ == nullptr || self->parked_->id != id)
                                                return;
                                            self->AnswerHlsNow(false);
                                        });
        if (!parked) {
            const bool headOnly = p.headOnly;
            parked_.reset();
            Respond(503, "text/plain", "too many requests wait for this stream\n", headOnly,
                    "Retry-After: 1\r\n");
        }
        return;
    }
    const std::unique_ptr<Parked> done = std::move(parked_);
    RespondHls(answer, *done);
}

void HttpConnection::RespondHls(const HlsAnswer& answer, const Parked& request) {
    // A playlist goes gzipped to a client that takes it: the same bytes for
    // every such client of the version (its own ETag: another encoding).
    const bool playlist = answer.status == 200 && answer.bytes.empty();
    std::string etag = answer.etag;
    sharedBody_.reset();
    if (playlist && request.gzip) {
        etag.insert(etag.size() - 1, "-gz");
        sharedBody_ = request.hls->Gzipped(etag, *answer.text);
        if (sharedBody_->empty()) {
            sharedBody_.reset();
            etag = answer.etag;
        }
    }
    const bool unchanged = !etag.empty() && request.ifNoneMatch == etag;
    const int status = unchanged ? 304 : answer.status;
    const bool zipped = sharedBody_ != nullptr;
    if (!zipped) sharedBody_ = answer.text;  // the playlist as it is, or the error
    size_t length = sharedBody_ ? sharedBody_->size() : 0;
    for (const HlsBytes& b : answer.bytes) length += b->size();
    response_ = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (!unchanged) {
        response_ += "Content-Type: " + answer.type + "\r\n";
        response_ += "Content-Length: " + std::to_string(length) + "\r\n";
        if (zipped) response_ += "Content-Encoding: gzip\r\n";
    }
    if (playlist) response_ += "Vary: Accept-Encoding\r\n";
    response_ += "Cache-Control: " + answer.cacheControl + "\r\n";
    if (!etag.empty()) response_ += "ETag: " + etag + "\r\n";
    response_ += kCors;
    response_ += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    body_ = nullptr;
    pieces_.clear();
    piece_ = 0;
    if (!request.headOnly && !unchanged) {
        if (!answer.bytes.empty()) {
            pieces_ = answer.bytes;
        } else if (sharedBody_) {
            body_ = sharedBody_.get();
        }
    }
    Write();
}

// A player is counted by its address once a second at most (its requests
// come every part): the address is not formatted for every request.
void HttpConnection::SeenBy(HlsStream& hls) {
    hls.Requested();
    const int64_t now = HlsNowMs();
    if (seenFor_ == &hls && now - seenAtMs_ < 1000) return;
    seenFor_ = &hls;
    seenAtMs_ = now;
    hls.Seen(PeerAddress(link_.socket()), now);
}

std::string HttpConnection::HlsQuery(const std::string& stream, const std::string& session) const {
    const std::string& secret = streams_.secrets()->playSecret;
    if (secret.empty()) return "";
    return "?hs=" + HmacSha256Hex(secret, "hls " + stream + " " + session).substr(0, 32);
}

bool HttpConnection::HlsSigned(const HttpRequest& request, const HlsTarget& target) const {
    const std::string expected = HlsQuery(target.stream, target.session);
    if (expected.empty()) return true;
    const std::string signature = expected.substr(4);  // after "?hs="
    const std::string& q = request.query;
    size_t at = 0;
    while (at <= q.size()) {
        size_t end = q.find('&', at);
        if (end == std::string::npos) end = q.size();
        // (Compared in constant time, as the play tokens are.)
        if (q.compare(at, 3, "hs=") == 0 && end - at - 3 == signature.size() &&
            CRYPTO_memcmp(q.data() + at + 3, signature.data(), signature.size()) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

void HttpConnection::Attach(const std::shared_ptr<LiveStream>& stream, Viewer::Framing framing,
                            std::string head, const StreamRequest& request) {
    auto stats = std::make_shared<ViewerStats>();
    stats->address = request.client;
    LiveStream::ViewerSetup setup{std::move(link_),
                                  framing,
                                  std::move(head),
                                  stats,
                                  std::move(slot_),
                                  nullptr,
                                  {},
                                  admission_.StopHook(request)};
    if (!stream->Attach(thread_, setup)) {
        link_ = std::move(setup.link);
        slot_ = std::move(setup.slot);
        Respond(404, "text/plain", "stream '" + request.full() + "' has ended\n", false);
        return;
    }
    timer_.cancel();
    handedOver_ = true;
}

void HttpConnection::Respond(int status, const std::string& type, std::string body, bool headOnly,
                             const std::string& extraHeaders) {
    ownBody_ = std::move(body);
    RespondStatic(status, type, ownBody_, headOnly, extraHeaders);
}

void HttpConnection::RespondStatic(int status, const std::string& type, const std::string& body,
                                   bool headOnly, const std::string& extraHeaders) {
    response_ = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (!type.empty()) response_ += "Content-Type: " + type + "\r\n";
    if (status != 204) response_ += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    response_ += "Cache-Control: no-cache\r\n";
    response_ += kCors;
    response_ += extraHeaders;
    response_ += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    body_ = headOnly ? nullptr : &body;
    Write();
}

// The head and the body in one gather write: a body that every client
// gets (the page, the player, a part of HLS) is sent from its one copy. A
// body in pieces (a segment's parts) follows them one by one. A client
// that does not take it within the stall timeout is closed, as a viewer
// is.
void HttpConnection::Write() {
    timer_.expires_after(std::chrono::milliseconds(options_.limits.stallMs));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error) return;
        self->link_.Close();
    });
    asio::const_buffer body;
    if (body_ != nullptr) {
        body = asio::buffer(*body_);
    } else if (piece_ < pieces_.size()) {
        body = asio::buffer(*pieces_[piece_++]);
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(response_), body};
    link_.AsyncWrite(buffers, [self = shared_from_this()](const asio::error_code& error) {
        if (error) {
            self->timer_.cancel();
            self->link_.Close();
            return;
        }
        if (self->piece_ < self->pieces_.size()) {
            self->response_.clear();  // (written: the next piece alone)
            self->Write();
            return;
        }
        self->Done();
    });
}

void HttpConnection::Done() {
    if (!keepAlive_) {
        Drain();
        return;
    }
    response_.clear();
    ownBody_.clear();
    body_ = nullptr;
    sharedBody_.reset();
    pieces_.clear();
    piece_ = 0;
    // An idle connection waits for its next request as long as a new one
    // waits for its first (a request head's 5 s), then closes without a
    // word: keeping a connection costs a client no less than opening one.
    // Players of HLS ask again within a part, or within a segment.
    timer_.expires_after(std::chrono::milliseconds(options_.requestTimeoutMs));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->handedOver_ || !self->response_.empty() || self->parked_) return;
        self->link_.Close();
    });
    Parse();
}

// After the response: our side is shut, and what the client still sends
// is read and dropped until it closes too (for at most a second), so that
// closing does not reset the connection before the response is read.
void HttpConnection::Drain() {
    link_.ShutdownSend();
    timer_.expires_after(deadlines::kDrain);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error) return;
        self->link_.Close();
    });
    // One read at a time: a request read still waiting becomes the drain's.
    if (!reading_) DrainRead({});
}

// `error`: how the previous read ended (none: read on).
void HttpConnection::DrainRead(const asio::error_code& error) {
    if (error) {
        timer_.cancel();
        link_.Close();
        return;
    }
    buffer_.resize(2048);
    reading_ = true;
    link_.AsyncReadSome(asio::buffer(&buffer_[0], buffer_.size()),
                        [self = shared_from_this()](const asio::error_code& e, size_t) {
                            self->reading_ = false;
                            self->DrainRead(e);
                        });
}

}  // namespace flvtool
