// `flvpack serve`: a live HTTP-FLV origin. One io_context per network
// thread; connections are accepted on the first (serve/net/listener.h) and
// spread over all of them, and each viewer stays on the thread that
// accepted it.
#ifndef FLVPACK_TOOLS_SERVE_SERVER_H
#define FLVPACK_TOOLS_SERVE_SERVER_H

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serve/admission/admission.h"
#include "serve/admission/stream_directory.h"
#include "serve/hls/hls_origin.h"
#include "serve/net/listener.h"
#include "serve/net/read_pacer.h"
#include "serve/net/tls_context.h"
#include "serve/serve_options.h"
#include "serve/services/services.h"
#if FLVPACK_HAVE_SRT
#include "serve/srt/srt_ingest.h"
#endif
#include "serve/stream/live_tag.h"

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
    bool ListenAll();
    bool Listen();  // the HTTP listener, and the line that says where
    bool ListenRtmp(bool tls);
    bool ListenHttps();
    bool ListenSrt();
    // What the listeners do with a connection (serve/net/listener.h).
    bool TakeHttp(asio::ip::tcp::socket socket, size_t thread, bool https);
    bool TakeRtmp(asio::ip::tcp::socket socket, size_t thread, bool tls);
    ReadPacer* Pacer(size_t thread) { return pacers_.empty() ? nullptr : pacers_[thread].get(); }
    // After Ctrl-C: the threads given a moment to end their viewers'
    // streams, then stopped, and the sources; the exit status.
    int WaitAndStop();
    // SIGHUP: the certificate and key, the stream keys and the play secret
    // read again from their files; new connections take them, and what
    // does not load leaves the old in place.
    void WaitForReload();
    void ReadAgain(bool tls, bool secrets);  // off the network threads
    void CloseReloadGate();                  // what is read from now on is dropped
    struct ReloadGate {
        std::mutex mutex;
        bool open = true;
    };
    std::shared_ptr<ReloadGate> reloadGate_ = std::make_shared<ReloadGate>();
    bool reloading_ = false;  // on the first thread
    // Once a second: published streams whose publisher did not come back,
    // and memory given back once streams or many connections are gone.
    void Sweep();
    void Shutdown();

    const ServeOptions options_;
    // The connections held and refused: before the io_contexts, whose
    // handlers still waiting at the end hold connections (and their slots
    // here) until the io_contexts go.
    Tally tally_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<std::unique_ptr<ReadPacer>> pacers_;  // a thread's each, under a budget
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::unique_ptr<asio::signal_set> signals_;
    std::unique_ptr<StreamDirectory> directory_;  // after the io_contexts its streams use
    std::unique_ptr<Admission> admission_;        // after the directory it asks
    // Every stream's recording and push targets (the directory's streams,
    // given to it as each is made).
    std::unique_ptr<Services> services_;
    // Every stream's HLS, begun as players ask (none with --hls off).
    std::unique_ptr<HlsOrigin> hls_;
    // HTTP, and those asked for of HTTPS, RTMP and RTMPS.
    std::vector<std::unique_ptr<Listener>> listeners_;
#if FLVPACK_HAVE_SRT
    std::unique_ptr<SrtIngest> srt_;  // SRT callers (--srt), stopped before the streams go
#endif
    std::unique_ptr<asio::ssl::context> tls_;  // on the first thread, as the listeners
    std::unique_ptr<asio::signal_set> reload_;
    std::unique_ptr<asio::steady_timer> sweep_;
    // Over --max-publishers: refused after the handshake, so many at once.
    static constexpr size_t kMaxRefusing = 64;
    size_t heldPeak_ = 0;  // connections at most since memory was last given back (Sweep)
    std::atomic<bool> stopping_{false};
    // The network threads that have run out (after Ctrl-C), for WaitAndStop.
    std::mutex doneMutex_;
    std::condition_variable doneChanged_;
    size_t threadsDone_ = 0;
};

}  // namespace flvtool

#endif
