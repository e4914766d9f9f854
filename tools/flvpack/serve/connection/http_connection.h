// One accepted connection until it is closed or becomes a viewer: each
// request head is parsed and answered, and the connection kept for the
// next one (HTTP keep-alive: a player of HLS asks many small things), or
// handed to a live stream as a viewer. An HLS request for what comes with
// the next part parks the connection, on its own thread, until then.
#ifndef FLVPACK_TOOLS_SERVE_HTTP_CONNECTION_H
#define FLVPACK_TOOLS_SERVE_HTTP_CONNECTION_H

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "serve/base/connection_slot.h"
#include "serve/hls/hls_answer.h"
#include "serve/hls/hls_origin.h"
#include "serve/hls/hls_request.h"
#include "serve/net/http_request.h"
#include "serve/net/link.h"
#include "serve/stream/viewer.h"

namespace flvtool {

class LiveStream;

class Admission;
class StreamDirectory;
struct StreamRequest;
struct ServeOptions;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // `thread`: the network thread whose io_context the socket is on;
    // `tls`: the HTTPS listener's TLS context (none: plain HTTP).
    // `hls`: every stream's HLS (none: --hls off).
    HttpConnection(asio::ip::tcp::socket socket, Admission& admission, const ServeOptions& options,
                   HlsOrigin* hls, ConnectionSlot slot, size_t thread, SSL_CTX* tls = nullptr);
    void Start();

private:
    struct Parked;
    // A connection moved to another thread, its request read: it is
    // handled there.
    HttpConnection(Link link, Admission& admission, const ServeOptions& options, HlsOrigin* hls,
                   ConnectionSlot slot, size_t thread);
    // To the thread that serves the stream's viewers, if that is another:
    // true when the request goes on there.
    bool MoveToStreamThread(LiveStream& stream, const HttpRequest& request);
    void Read();
    // The next request in what was read, or a read for more.
    void Parse();
    void Handle(const HttpRequest& request);
    // HLS: the playlists, init sections, segments and parts.
    void ServeHls(const HttpRequest& request, const HlsTarget& target, bool headOnly);
    // A parked HLS request looks again (woken, or its time is up).
    void AnswerHlsNow(bool waited);
    void RespondHls(const HlsAnswer& answer, const Parked& request);
    void SeenBy(HlsStream& hls);  // for /streams: the players lately
    // With --play-secret: what every URI of a stream's HLS session carries
    // ("?hs=..."), the same for all its players, so that a cache keeps one
    // copy for all; and whether a request carries it.
    std::string HlsQuery(const std::string& stream, const std::string& session) const;
    bool HlsSigned(const HttpRequest& request, const HlsTarget& target) const;
    void HandleControl(const HttpRequest& request, bool head);
    void ServeStream(const HttpRequest& request, const std::string& name, bool headOnly);
    // The stream's viewer, now that it may play: the connection hands over.
    void Attach(const std::shared_ptr<LiveStream>& stream, Viewer::Framing framing,
                std::string head, const StreamRequest& request);
    // With --play-secret, a good token; else answered with 403 and false.
    bool PlayAllowed(const HttpRequest& request, bool headOnly);
    // The response head of a stream (200, or 101 for a WebSocket) and its
    // framing; false when the upgrade is refused (answered).
    bool StreamHead(const HttpRequest& request, bool headOnly, Viewer::Framing& framing,
                    std::string& head);
    bool StatsAllowed() const;                 // may this client read /streams and /metrics
    std::vector<StreamStatus> Status() const;  // every stream's, its HLS included
    // A whole response, then the connection closes.
    void Respond(int status, const std::string& type, std::string body, bool headOnly,
                 const std::string& extraHeaders = "");
    // The same with a body that outlives the connection (the page, the
    // player): not copied.
    void RespondStatic(int status, const std::string& type, const std::string& body, bool headOnly,
                       const std::string& extraHeaders = "");
    void Write();
    // After a response: the next request, or the end.
    void Done();
    void Drain();
    void DrainRead(const asio::error_code& error);

    Link link_;
    asio::steady_timer timer_;
    Admission& admission_;
    StreamDirectory& streams_;
    const ServeOptions& options_;
    ConnectionSlot slot_;
    HlsOrigin* const hls_;
    const size_t thread_;
    std::string buffer_;
    std::string response_;                           // the head
    std::string ownBody_;                            // a body made for this response
    std::shared_ptr<const std::string> sharedBody_;  // or one shared (a gzipped playlist)
    const std::string* body_ = nullptr;
    // Or the response's body in pieces held by a stream's HLS (a segment's
    // parts), written one after another.
    std::vector<HlsBytes> pieces_;
    size_t piece_ = 0;
    bool keepAlive_ = false;  // after this response, the next request
    // A parked HLS request.
    struct Parked {
        std::shared_ptr<HlsStream> hls;
        HlsTarget target;
        HlsReload reload;
        std::string query;        // for the URIs it lists
        std::string ifNoneMatch;  // the request's
        bool gzip = false;        // it takes a playlist gzipped
        bool headOnly = false;
        bool timed = false;  // its deadline is set
        uint64_t id = 0;
    };
    std::unique_ptr<Parked> parked_;
    uint64_t parkedCount_ = 0;
    const HlsStream* seenFor_ = nullptr;  // (compared, never followed)
    int64_t seenAtMs_ = 0;
    bool handedOver_ = false;
    bool reading_ = false;  // a read (or the TLS handshake) is outstanding
    bool secured_ = false;  // the TLS handshake is done, or there is none
};

}  // namespace flvtool

#endif
