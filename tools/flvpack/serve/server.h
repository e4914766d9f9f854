// `flvpack serve`: a live HTTP-FLV origin. One io_context per network
// thread; connections are accepted on the first and spread over all of
// them, and each viewer stays on the thread that accepted it.
#ifndef FLVPACK_TOOLS_SERVE_SERVER_H
#define FLVPACK_TOOLS_SERVE_SERVER_H

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rtmp/rtmp_server_session.h"
#include "serve/address_ranges.h"
#include "serve/key_failures.h"
#include "serve/live_stream.h"
#include "serve/live_tag.h"
#include "serve/log.h"
#include "serve/pusher.h"
#include "serve/tls_context.h"

namespace flvtool {

struct ServeOptions {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::vector<std::pair<std::string, std::string>> streams;  // NAME, INPUT
    std::vector<std::pair<std::string, std::string>> pushes;   // NAME, rtmp:// URL
    bool insecure = false;  // rtmps:// pushes: the servers' certificates not checked
    StreamOptions stream;
    ViewerLimits limits;
    unsigned threads = 0;           // 0: one per core
    size_t maxConnections = 10000;  // HTTP(S) and WebSocket
    // RTMP(S) connections, apart: anonymous HTTP clients cannot keep an
    // encoder that reconnects out.
    size_t maxPublishers = 1000;
    uint32_t requestTimeoutMs = 5000;  // for a request head to arrive
    // RTMP ingest: publishers at rtmp://RTMP_HOST:RTMP_PORT/APP/NAME, the
    // stream served at /APP/NAME.flv. No port: no ingest.
    std::string rtmpHost, rtmpPort;
    // The stream key every publisher gives (NAME?key=SECRET); none: only
    // publishers on loopback are taken.
    std::string publishKey;
    std::map<std::string, std::string> publishKeys;  // APP/NAME: its own key
    uint32_t publishGraceMs = 10000;                 // for a publisher to come back
    size_t maxPublished = 1000;                      // published streams at once
    // With a secret, every stream is played from signed URLs only
    // (serve/play_token.h).
    std::string playSecret;
    // Who besides loopback may read /streams and /metrics.
    AddressRanges statsAllow;
    // HTTPS: the certificate chain and key (PEM), and where (no port: none).
    std::string tlsCert, tlsKey;
    std::string httpsHost, httpsPort;
    // RTMPS ingest (the same certificate): no port, none.
    std::string rtmpsHost, rtmpsPort;
};

class Server {
public:
    explicit Server(const ServeOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens and runs until SIGINT or SIGTERM; the exit status.
    int Run();

    // For connections, on any network thread. A published stream lives as
    // long as someone holds it: the server until its publisher has been
    // gone for the grace period, then its last viewer or connection.
    std::shared_ptr<LiveStream> Find(const std::string& name) const;
    // A wrong key sets `delay`: how long its refusal waits (KeyFailures).
    // A publisher's claim on APP/NAME: the stream to hand its frames to, or
    // null with the refusal for the client and `why` for the log. The key is checked here; a name
    // with a live publisher is refused unless that one has sent nothing for 2 s (an encoder that
    // reconnects takes its stream over at once).
    std::shared_ptr<LiveStream> TakePublication(const std::string& app, const std::string& name,
                                                const std::string& query,
                                                const asio::ip::tcp::socket& socket,
                                                PublishDecision& decision, std::string& why,
                                                std::chrono::milliseconds& delay);
    // A line about a client refused or closed before it was let in: a few
    // a minute of each kind, with a count of those left out.
    void LogRefusal(const std::string& kind, const std::string& line);
    std::vector<StreamStatus> Status() const;
    const ServeOptions& options() const { return options_; }
    bool stopping() const { return stopping_; }

private:
    static constexpr int kAcceptBurst = 256;
    std::unique_ptr<asio::ip::tcp::acceptor> OpenAcceptor(const std::string& host,
                                                          const std::string& port, const char* what,
                                                          std::string& where);
    bool ListenAll();
    bool Listen();  // the listening socket, and the line that says where
    // After Ctrl-C: the threads given a moment to end their viewers'
    // streams, then stopped, and the sources; the exit status.
    int WaitAndStop(std::atomic<size_t>& done);
    // The publisher's key (its stream's, else the server's) or, with no
    // key, its address on loopback; else `decision` says why not.
    bool PublishAllowed(const std::string& full, const std::string& query,
                        const asio::ip::tcp::socket& socket, PublishDecision& decision,
                        std::string& why, std::chrono::milliseconds& delay);
    void Accept(bool https);
    // Accepting failed (out of file descriptors): the pending connection
    // keeps the listening socket readable, so accepting again at once would
    // spin; it waits a moment, and says so once per episode.
    void PauseAccepting(const asio::error_code& error, bool https);
    void Accepted(asio::ip::tcp::socket socket, size_t thread, bool https);
    bool ListenRtmp(bool tls);
    void AcceptRtmp(bool tls);
    bool ListenHttps();
    void AcceptHttps();
    // SIGHUP: the certificate and key read again; new connections take
    // them, and a pair that does not load leaves the old one in place.
    void WaitForReload();
    // Once a second: published streams whose publisher did not come back.
    void Sweep();
    void Shutdown();

    const ServeOptions options_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
    // Per listener (plain, HTTPS), on the acceptors' thread.
    std::array<std::unique_ptr<asio::steady_timer>, 2> acceptPause_;
    bool acceptPaused_[2] = {false, false};
    std::unique_ptr<asio::signal_set> signals_;
    std::map<std::string, std::shared_ptr<LiveStream>> streams_;  // from the command line
    // Published streams by APP/NAME. An ended one leaves the map and is
    // freed (its GOP, its fan-outs) when its last viewer lets go; until
    // then `retired_` can still reach it, so that its viewers are let go
    // of when the server stops.
    mutable std::mutex publishedMutex_;
    std::map<std::string, std::shared_ptr<LiveStream>> published_;
    std::vector<std::weak_ptr<LiveStream>> retired_;
    std::unique_ptr<asio::ip::tcp::acceptor> rtmpAcceptor_;
    std::unique_ptr<asio::ip::tcp::acceptor> httpsAcceptor_;
    std::unique_ptr<asio::ip::tcp::acceptor> rtmpsAcceptor_;
    std::unique_ptr<asio::ssl::context> tls_;  // on the first thread, as the acceptors
    std::unique_ptr<asio::signal_set> reload_;
    std::unique_ptr<asio::steady_timer> sweep_;
    size_t nextRtmpThread_ = 0;
    std::vector<std::unique_ptr<Pusher>> pushers_;
    size_t nextThread_ = 0;
    std::atomic<size_t> connections_{0};
    std::atomic<size_t> publishers_{0};
    // Over --max-publishers: refused after the handshake, so many at once.
    static constexpr size_t kMaxRefusing = 64;
    std::atomic<size_t> refusing_{0};
    size_t heldPeak_ = 0;  // connections at most since memory was last given back (Sweep)
    std::mutex keyFailuresMutex_;
    KeyFailures keyFailures_;
    std::mutex refusalLogMutex_;
    std::map<std::string, std::unique_ptr<LogLimiter>> refusalLog_;  // by kind
    std::atomic<bool> stopping_{false};
};

}  // namespace flvtool

#endif
