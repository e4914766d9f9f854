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

#include "serve/live_tag.h"
#include "serve/pusher.h"
#include "serve/serve_options.h"
#include "serve/stream_directory.h"
#include "serve/tls_context.h"

namespace flvtool {

class Server {
public:
    explicit Server(const ServeOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens and runs until SIGINT or SIGTERM; the exit status.
    int Run();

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
    void Accept(bool https);
    // Accepting failed (out of file descriptors): the pending connection
    // keeps the listening socket readable, so accepting again at once would
    // spin; it waits a moment, and says so once per episode.
    void PauseAccepting(const asio::error_code& error, bool https);
    void Accepted(asio::ip::tcp::socket socket, size_t thread, bool https);
    bool ListenRtmp(bool tls);
    void AcceptRtmp(bool tls);
    bool ListenHttps();
    // SIGHUP: the certificate and key read again; new connections take
    // them, and a pair that does not load leaves the old one in place.
    void WaitForReload();
    // Once a second: published streams whose publisher did not come back,
    // and memory given back once streams or many connections are gone.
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
    std::unique_ptr<StreamDirectory> directory_;  // after the io_contexts its streams use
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
    std::atomic<bool> stopping_{false};
};

}  // namespace flvtool

#endif
