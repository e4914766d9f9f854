#include "serve/server.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "serve/base/deadlines.h"
#include "serve/base/log.h"
#include "serve/base/names.h"
#include "serve/base/text_file.h"
#include "serve/connection/http_connection.h"
#include "serve/connection/rtmp_connection.h"
#include "serve/stream/fanout.h"
#if FLVPACK_HAVE_LIBAV
#include "input/av_input.h"
#endif

namespace flvtool {
namespace {

// Makes libavformat's blocking reads return when the server stops.
// Set by Shutdown on a network thread, read by the sources' threads in
// libavformat's interrupt callback.
std::atomic<int> g_stopping{0};

// The CPUs this process may run on (taskset, a container's cpuset), not
// those of the machine: one network thread each.
unsigned UsableCpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Streams that ended have been freed: their GOPs (megabytes each) went back
// to the allocator, and glibc keeps what each network thread's arena freed
// for later use by that thread, so without this the server's resident size
// grows with every publication that ends, however little it uses.
void ReturnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

Server::Server(const ServeOptions& options) : options_(options) {
    unsigned n = options.threads;
    if (n == 0) n = UsableCpus();
    for (unsigned i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        const uint32_t tickMs = ReadPacer::TickMs(options_.limits.latencyMs);
        if (tickMs > 0) pacers_.push_back(std::make_unique<ReadPacer>(*contexts_.back(), tickMs));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    directory_ = std::make_unique<StreamDirectory>(
        options_,
        [this](const std::string& name, const std::string& input) {
            auto stream = std::make_shared<LiveStream>(name, input, options_.stream);
            for (auto& context : contexts_) {
                stream->AddFanout(std::make_shared<Fanout>(*context, options_.limits));
            }
            // A published stream's services from its first publication on
            // (the command line's are given below, once they exist).
            if (services_) services_->AddPublished(stream);
            return stream;
        },
        tally_);
    admission_ = std::make_unique<Admission>(*directory_, options_);
    services_ = std::make_unique<Services>(
        options_, directory_->tally(),
        [admission = admission_.get()](const std::string& stream, const std::string& path,
                                       int64_t began, double seconds, uint64_t bytes) {
            admission->Recorded(stream, path, began, seconds, bytes);
        });
    for (const auto& entry : directory_->configured()) services_->AddConfigured(entry.second);
    if (options_.hls.enabled) hls_ = std::make_unique<HlsOrigin>(options_.hls);
}

Server::~Server() {
    CloseReloadGate();
#if FLVPACK_HAVE_SRT
    if (srt_) srt_->Stop();
#endif
    services_->Clear();
    if (hls_) hls_->Stop();
    pacers_.clear();  // (the publishers parked there hold the directory's slots)
    // The viewers go first, while their io_contexts exist; then the streams
    // (with their fan-outs) and the other I/O objects, then the io_contexts
    // and what they still hold.
    directory_->ForEach([this](LiveStream& stream) {
        for (size_t i = 0; i < contexts_.size(); ++i) stream.fanout(i).Clear();
    });
    services_.reset();
    hls_.reset();
    admission_.reset();
    directory_.reset();
    signals_.reset();
    sweep_.reset();
    listeners_.clear();
    reload_.reset();
    guards_.clear();
    contexts_.clear();
}

void Server::Sweep() {
    sweep_->expires_after(deadlines::kSweep);
    sweep_->async_wait([this](const asio::error_code& error) {
        if (error || stopping_) return;
        const Tally& tally = directory_->tally();
        // Ended streams freed: their memory goes back to the system. So
        // does connections once many have gone (a flood of half-open TLS
        // handshakes holds 50 KiB each).
        const size_t held = tally.connections + tally.publishers + tally.refusing;
        heldPeak_ = std::max(heldPeak_, held);
        const bool manyGone = heldPeak_ >= 256 && held < heldPeak_ / 2;
        if (manyGone) heldPeak_ = held;
        if (directory_->Sweep() || manyGone) ReturnFreedMemory();
        // Services of published streams that ended: their streams may go.
        services_->Sweep();
        if (hls_) hls_->Sweep();
        Sweep();
    });
}

bool Server::ListenRtmp(bool tls) {
    std::string where;
    auto listener = std::make_unique<Listener>(
        contexts_, [this, tls](asio::ip::tcp::socket socket, size_t thread) {
            return TakeRtmp(std::move(socket), thread, tls);
        });
    if (!(tls ? listener->Open(options_.rtmpsHost, options_.rtmpsPort, " for RTMPS", where)
              : listener->Open(options_.rtmpHost, options_.rtmpPort, " for RTMP", where))) {
        return false;
    }
    listeners_.push_back(std::move(listener));
    LogLine(std::string("taking RTMP") + (tls ? "S" : "") + " publishers at rtmp" +
            (tls ? "s" : "") + "://" + where + "/APP/NAME" +
            (options_.secrets.publishKey.empty() && options_.secrets.publishKeys.empty()
                 ? " from loopback only (no --publish-key)"
                 : " with the stream key (NAME?key=...)") +
            "; each served at /APP/NAME.flv");
    return true;
}

bool Server::TakeRtmp(asio::ip::tcp::socket s, size_t thread, bool tls) {
    SSL_CTX* context = tls ? tls_->native_handle() : nullptr;
    std::shared_ptr<RtmpConnection> connection;
    Tally& tally = directory_->tally();
    if (tally.publishers < options_.maxPublishers) {
        connection = std::make_shared<RtmpConnection>(std::move(s), *admission_,
                                                      ConnectionSlot(tally.publishers), thread,
                                                      Pacer(thread), context);
    } else if (tally.refusing < kMaxRefusing) {
        // At the cap: the handshake, then a refusal of its connect that
        // the encoder shows, not a reset it can only retry at once.
        connection = std::make_shared<RtmpConnection>(std::move(s), *admission_,
                                                      ConnectionSlot(tally.refusing), thread,
                                                      nullptr, context, true);
    } else {
        // Out of slots even to refuse: closed, and a moment before the next.
        tally.Refused(Refusal::MaxPublishers);
        asio::error_code ignored;
        s.close(ignored);
        return false;
    }
    asio::post(*contexts_[thread], [connection] { connection->Start(); });
    return true;
}

bool Server::Listen() {
    std::string where;
    auto listener =
        std::make_unique<Listener>(contexts_, [this](asio::ip::tcp::socket socket, size_t thread) {
            return TakeHttp(std::move(socket), thread, false);
        });
    if (!listener->Open(options_.host, options_.port, "", where)) return false;
    std::string names;
    for (const auto& entry : directory_->configured()) {
        names += (names.empty() ? "" : ", ") + ("http://" + where + "/" + entry.first + ".flv");
    }
    for (const auto& [name, url] : options_.pushes) {
        RtmpTarget target;
        std::string ignored;
        if (!ParseRtmpUrl(url, target, ignored)) continue;
        names += (names.empty() ? "" : "; ") + name + " pushed to " + target.shown +
                 (services_->PushedOncePublished(name) ? " once published" : "");
    }
    LogLine("serving on http://" + where + "/ (" + std::to_string(contexts_.size()) + " threads)" +
            (names.empty() ? "" : ": " + names));
    if (!listener->loopback()) {
        LogLine(
            options_.statsAllow.empty()
                ? "/streams and /metrics answer this machine only (--stats-allow CIDR widens it)"
                : "/streams and /metrics answer this machine and --stats-allow only");
    }
    if (!options_.secrets.playSecret.empty()) {
        LogLine("streams play from signed URLs only (--play-secret)");
    }
    listeners_.push_back(std::move(listener));
    return true;
}

// The certificate, when TLS is asked for, and every listener; false (with
// the line logged) when one fails.
bool Server::ListenAll() {
    if (!options_.httpsPort.empty() || !options_.rtmpsPort.empty()) {
        std::string error;
        tls_ = LoadTlsContext(options_.tlsCert, options_.tlsKey, error);
        if (!tls_) {
            LogLine(error);
            return false;
        }
    }
    if (!Listen()) return false;
    if (!options_.rtmpPort.empty() && !ListenRtmp(false)) return false;
    if (!options_.rtmpsPort.empty() && !ListenRtmp(true)) return false;
    if (!options_.httpsPort.empty() && !ListenHttps()) return false;
    if (!options_.srtPort.empty() && !ListenSrt()) return false;
    return true;
}

// SRT callers: the passphrase from its file's first line (libsrt takes 10
// to 79 characters), the backend's answers posted to the first thread.
bool Server::ListenSrt() {
#if FLVPACK_HAVE_SRT
    SrtIngest::Settings settings;
    settings.host = options_.srtHost;
    settings.port = options_.srtPort;
    settings.latencyMs = options_.srtLatencyMs;
    settings.limits = options_.limits;
    settings.threads = contexts_.size();
    if (!options_.srtPassphraseFile.empty()) {
        std::string text, why;
        if (!ReadTextFile(options_.srtPassphraseFile, 4096, text, why)) {
            LogLine("--srt-passphrase-file: " + why);
            return false;
        }
        settings.passphrase = text.substr(0, text.find_first_of("\r\n"));
        if (settings.passphrase.size() < 10 || settings.passphrase.size() > 79) {
            LogLine(
                "--srt-passphrase-file: the passphrase on its first line must have 10 to 79 "
                "characters (SRT's rule)");
            return false;
        }
    }
    srt_ =
        std::make_unique<SrtIngest>(std::move(settings), *admission_, contexts_[0]->get_executor());
    std::string error;
    if (!srt_->Start(error)) {
        LogLine(error);
        srt_.reset();
        return false;
    }
    return true;
#else
    LogLine(
        "--srt: this flvpack was built without SRT (apt-get install libsrt-gnutls-dev, then "
        "make again)");
    return false;
#endif
}

int Server::WaitAndStop() {
    // Until Ctrl-C ends the threads' work; then the viewers have a few
    // seconds to get their last tag out before the threads are stopped.
    {
        std::unique_lock<std::mutex> lock(doneMutex_);
        doneChanged_.wait(lock, [this] { return stopping_.load(); });
        doneChanged_.wait_for(lock, deadlines::kViewersEnd,
                              [this] { return threadsDone_ == contexts_.size(); });
    }
    for (auto& context : contexts_) context->stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    bool sourcesDone = true;
    for (auto& entry : directory_->configured())
        sourcesDone &= entry.second->Join(deadlines::kSourcesEnd);
    sourcesDone &= services_->Join();
    LogLine("stopped");
    if (!sourcesDone) {
        // A source still blocked reading standard input or a FIFO: nothing
        // more will be read from it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

int Server::Run() {
    {
        std::string error;
        if (!services_->OpenRecordDir(error)) {
            LogLine(error);
            return 1;
        }
    }
    if (!ListenAll()) return 1;
    sweep_ = std::make_unique<asio::steady_timer>(*contexts_[0]);
    std::signal(SIGPIPE, SIG_IGN);
#if FLVPACK_HAVE_LIBAV
    g_stopping = 0;
    AvInput::SetInterruptFlag(&g_stopping);
#endif
    signals_ = std::make_unique<asio::signal_set>(*contexts_[0], SIGINT, SIGTERM);
    // SIGHUP: the certificate, the key files and the play secret read again.
    reload_ = std::make_unique<asio::signal_set>(*contexts_[0], SIGHUP);
    WaitForReload();
    signals_->async_wait([this](const asio::error_code& e, int) {
        if (!e) Shutdown();
    });
    if (!options_.recordDir.empty()) {
        const size_t completed = services_->RecoverRecordings();
        LogLine(
            "recording to " + options_.recordDir +
            (completed ? " (" + std::to_string(completed) + " unfinished files completed)" : ""));
    }
    // The services listen before the sources begin, so that each has its
    // stream from the first tag: a pusher's join point and the tags after
    // it cannot cross while a source already runs.
    services_->StartRecording();
    services_->StartPushing();
    for (auto& entry : directory_->configured()) entry.second->Start();
    for (auto& listener : listeners_) listener->Start();
    Sweep();

    for (auto& context : contexts_) {
        asio::io_context* c = context.get();
        threads_.emplace_back([this, c] {
            c->run();
            std::lock_guard<std::mutex> lock(doneMutex_);
            ++threadsDone_;
            doneChanged_.notify_all();
        });
    }
    return WaitAndStop();
}

bool Server::TakeHttp(asio::ip::tcp::socket s, size_t thread, bool https) {
    Tally& tally = directory_->tally();
    if (tally.connections >= options_.maxConnections) {
        tally.Refused(Refusal::MaxConnections);
        // Refused with an answer, so that a client (or its operator) knows
        // why: the few bytes fit the new socket's empty send buffer, sent
        // without waiting. (Over HTTPS there is no answer before a
        // handshake: the connection is closed.)
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
            "Content-Length: 25\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
            "too many connections now\n";
        asio::error_code ignored;
        s.non_blocking(true, ignored);
        if (!https) s.send(asio::buffer(kBusy, sizeof kBusy - 1), 0, ignored);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s.close(ignored);
        return true;
    }
    auto connection = std::make_shared<HttpConnection>(
        std::move(s), *admission_, options_, hls_.get(), ConnectionSlot(tally.connections), thread,
        https ? tls_->native_handle() : nullptr);
    asio::post(*contexts_[thread], [connection] { connection->Start(); });
    return true;
}

bool Server::ListenHttps() {
    std::string where;
    auto listener =
        std::make_unique<Listener>(contexts_, [this](asio::ip::tcp::socket socket, size_t thread) {
            return TakeHttp(std::move(socket), thread, true);
        });
    if (!listener->Open(options_.httpsHost, options_.httpsPort, " for HTTPS", where)) {
        return false;
    }
    listeners_.push_back(std::move(listener));
    LogLine("serving HTTPS on https://" + where + "/ with " + options_.tlsCert);
    return true;
}

void Server::WaitForReload() {
    reload_->async_wait([this](const asio::error_code& e, int) {
        if (e || stopping_) return;
        const bool tls = tls_ != nullptr, secrets = options_.secretSources.anyFile();
        if (!tls && !secrets) {
            LogLine("SIGHUP: nothing to read again (no certificate, key file or secret file)");
        } else if (reloading_) {
            LogLine(
                "SIGHUP: the files are still being read since the last one; this one is left out");
        } else {
            reloading_ = true;
            ReadAgain(tls, secrets);
        }
        WaitForReload();
    });
}

// The files are read on a thread of their own: one on a file system that
// hangs (a dead NFS server) holds only that thread, never the network
// threads or Ctrl-C. The thread is left to itself; what it read is handed
// to the first network thread while the server still runs (`reloadGate_`).
void Server::ReadAgain(bool tls, bool secrets) {
    struct Read {
        std::unique_ptr<asio::ssl::context> tls;
        std::string tlsError;
        bool secretsRead = false;
        Secrets secrets;
        std::string secretsError;
    };
    std::thread([this, gate = reloadGate_, tls, secrets, cert = options_.tlsCert,
                 key = options_.tlsKey, sources = options_.secretSources] {
        auto read = std::make_shared<Read>();
        if (tls) read->tls = LoadTlsContext(cert, key, read->tlsError);
        // Connections from now on are checked against what the files say
        // now; a file that does not load leaves the old secrets.
        if (secrets) read->secretsRead = LoadSecrets(sources, read->secrets, read->secretsError);
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (!gate->open) return;
        asio::post(*contexts_[0], [this, tls, secrets, read] {
            reloading_ = false;
            if (tls && read->tls) {
                // Sessions hold their own reference to the context they began on.
                tls_ = std::move(read->tls);
                LogLine("SIGHUP: loaded " + options_.tlsCert + " and its key again");
            } else if (tls) {
                LogLine("SIGHUP: " + read->tlsError + "; TLS goes on with the certificate it had");
            }
            if (secrets && read->secretsRead) {
                directory_->ReplaceSecrets(std::move(read->secrets));
                LogLine("SIGHUP: read the stream keys and the play secret again");
            } else if (secrets) {
                LogLine("SIGHUP: " + read->secretsError +
                        "; the keys and the play secret stay as they were");
            }
        });
    }).detach();
}

void Server::CloseReloadGate() {
    std::lock_guard<std::mutex> lock(reloadGate_->mutex);
    reloadGate_->open = false;
}

void Server::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(doneMutex_);
        if (stopping_.exchange(true)) return;
        doneChanged_.notify_all();
    }
    CloseReloadGate();
    LogLine("stopping: ending every viewer's stream");
    g_stopping = 1;
    asio::error_code ignored;
    for (auto& listener : listeners_) listener->Close();
    if (reload_) reload_->cancel(ignored);
    if (sweep_) sweep_->cancel();
    signals_->cancel(ignored);
    directory_->Close();
    // (Before the threads go: a decision answered now is refused.)
    admission_->StopHooks();
    for (auto& entry : directory_->configured()) entry.second->Stop();
    services_->Stop();
    if (hls_) hls_->Stop();
    for (size_t i = 0; i < contexts_.size(); ++i) {
        asio::post(*contexts_[i], [this, i] {
            directory_->ForEach([i](LiveStream& stream) { stream.fanout(i).EndAll(); });
        });
    }
    for (auto& guard : guards_) guard.reset();
}

}  // namespace flvtool
