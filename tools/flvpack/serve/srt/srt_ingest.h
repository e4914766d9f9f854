// SRT callers of serve (libsrt, Debian's, the flavour its libavformat
// links), publishing (m=publish) or receiving (m=request): a listener
// whose handshake callback reads each caller's stream id
// (serve/srt/srt_stream_id.h) and refuses, with SRT's rejection code and
// before any media, what the rules refuse (a bad id, a wrong or missing
// key or play token, a name taken, no such stream); libsrt itself refuses
// a caller without the passphrase. Each caller taken then has a thread of
// its own. A publisher's: the backend asked (--on-publish), the stream
// claimed as an RTMP publisher claims it (serve/stream/publish_lease.h:
// takeover, grace, the unpublish hook), and its MPEG-TS demuxed by
// libavformat through a read of the socket, frame by frame into the
// stream. A receiver's: the backend asked (--on-play), then the stream
// as MPEG-TS (serve/srt/srt_player.h), and the stop hook.
//
// Threads: libsrt's own, the accept thread, a thread per caller. The
// handshake callback runs on libsrt's receiving thread: it does only the
// rules' quick checks, never the backend's.
#ifndef FLVPACK_TOOLS_SERVE_SRT_SRT_INGEST_H
#define FLVPACK_TOOLS_SERVE_SRT_SRT_INGEST_H

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve/stream/viewer_stats.h"

namespace flvtool {

class Admission;
class LiveStream;
struct StreamRequest;

class SrtIngest {
public:
    struct Settings {
        std::string host, port;
        std::string passphrase;  // "" : no encryption
        uint32_t latencyMs = 120;
        ViewerLimits limits;  // a receiver's queue, as a viewer's
        size_t threads = 1;   // the server's network threads
    };
    // `decisions`: where the backend's answers are posted (a network
    // thread's loop) before a caller's thread takes them.
    SrtIngest(Settings settings, Admission& admission, asio::any_io_executor decisions);
    ~SrtIngest();
    SrtIngest(const SrtIngest&) = delete;
    SrtIngest& operator=(const SrtIngest&) = delete;

    // Binds and listens; false with why.
    bool Start(std::string& error);
    // Closes the listener and every caller; waits for their threads.
    void Stop();

private:
    struct Caller;
    // The listener's callback for each caller's handshake: 0 takes it, -1
    // refuses it (the reason set on `socket`).
    int Handshake(int socket, const void* peer, const char* streamId);
    void AcceptLoop();
    void Serve(const std::shared_ptr<Caller>& caller);
    void Play(const std::shared_ptr<Caller>& caller, const StreamRequest& request);
    bool BackendAllows(const std::function<bool(std::function<void(bool)>)>& ask);
    std::shared_ptr<LiveStream> Played(const StreamRequest& request, int& refusal);
    void Reap();  // joins the threads of callers that have ended

    const Settings settings_;
    Admission& admission_;
    asio::any_io_executor decisions_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> nextHome_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Caller>> callers_;
};

}  // namespace flvtool

#endif
