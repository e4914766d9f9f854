#include "serve/server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "serve/deadlines.h"
#include "serve/fanout.h"
#include "serve/http_connection.h"
#include "serve/log.h"
#include "serve/names.h"
#include "serve/rtmp_connection.h"
#if FLVPACK_HAVE_LIBAV
#include "input/av_input.h"
#endif

namespace flvtool {
namespace {

// Makes libavformat's blocking reads return when the server stops.
volatile int g_stopping = 0;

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
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    directory_ = std::make_unique<StreamDirectory>(
        options_, [this](const std::string& name, const std::string& input) {
            auto stream = std::make_shared<LiveStream>(name, input, options_.stream);
            for (auto& context : contexts_) {
                stream->AddFanout(std::make_shared<Fanout>(*context, options_.limits));
            }
            return stream;
        });
    for (const auto& [name, url] : options.pushes) {
        RtmpTarget target;
        std::string ignored;  // checked when the options were read
        if (!ParseRtmpUrl(url, target, ignored)) continue;
        target.insecure = options.insecure;
        pushers_.push_back(
            std::make_unique<Pusher>(*directory_->configured().at(name), target, options.limits));
    }
}

Server::~Server() {
    pushers_.clear();
    // The viewers go first, while their io_contexts exist; then the streams
    // (with their fan-outs) and the other I/O objects, then the io_contexts
    // and what they still hold.
    directory_->ForEach([this](LiveStream& stream) {
        for (size_t i = 0; i < contexts_.size(); ++i) stream.fanout(i).Clear();
    });
    directory_.reset();
    signals_.reset();
    sweep_.reset();
    rtmpAcceptor_.reset();
    rtmpsAcceptor_.reset();
    httpsAcceptor_.reset();
    reload_.reset();
    for (auto& pause : acceptPause_) pause.reset();
    acceptor_.reset();
    guards_.clear();
    contexts_.clear();
}

void Server::Sweep() {
    sweep_->expires_after(deadlines::kSweep);
    sweep_->async_wait([this](const asio::error_code& error) {
        if (error || stopping_) return;
        // Ended streams freed: their memory goes back to the system. So
        // does connections once many have gone (a flood of half-open TLS
        // handshakes holds 50 KiB each).
        const size_t held = connections_ + publishers_ + refusing_;
        heldPeak_ = std::max(heldPeak_, held);
        const bool manyGone = heldPeak_ >= 256 && held < heldPeak_ / 2;
        if (manyGone) heldPeak_ = held;
        if (directory_->Sweep() || manyGone) ReturnFreedMemory();
        Sweep();
    });
}

bool Server::ListenRtmp(bool tls) {
    std::string where;
    auto& acceptor = tls ? rtmpsAcceptor_ : rtmpAcceptor_;
    acceptor = tls ? OpenAcceptor(options_.rtmpsHost, options_.rtmpsPort, " for RTMPS", where)
                   : OpenAcceptor(options_.rtmpHost, options_.rtmpPort, " for RTMP", where);
    if (!acceptor) return false;
    LogLine(std::string("taking RTMP") + (tls ? "S" : "") + " publishers at rtmp" +
            (tls ? "s" : "") + "://" + where + "/APP/NAME" +
            (options_.publishKey.empty() && options_.publishKeys.empty()
                 ? " from loopback only (no --publish-key)"
                 : " with the stream key (NAME?key=...)") +
            "; each served at /APP/NAME.flv");
    return true;
}

void Server::AcceptRtmp(bool tls) {
    const size_t thread = nextRtmpThread_;
    nextRtmpThread_ = (nextRtmpThread_ + 1) % contexts_.size();
    asio::ip::tcp::acceptor& acceptor = tls ? *rtmpsAcceptor_ : *rtmpAcceptor_;
    acceptor.async_accept(*contexts_[thread], [this, thread, tls](const asio::error_code& error,
                                                                  asio::ip::tcp::socket s) {
        if (stopping_ || error == asio::error::operation_aborted) return;
        SSL_CTX* context = tls ? tls_->native_handle() : nullptr;
        if (!error && publishers_ < options_.maxPublishers) {
            auto connection = std::make_shared<RtmpConnection>(
                std::move(s), *directory_, ConnectionSlot(publishers_), context);
            asio::post(*contexts_[thread], [connection] { connection->Start(); });
            AcceptRtmp(tls);
            return;
        }
        if (!error && refusing_ < kMaxRefusing) {
            // At the cap: the handshake, then a refusal of its connect that
            // the encoder shows, not a reset it can only retry at once.
            auto connection = std::make_shared<RtmpConnection>(
                std::move(s), *directory_, ConnectionSlot(refusing_), context, true);
            asio::post(*contexts_[thread], [connection] { connection->Start(); });
            AcceptRtmp(tls);
            return;
        }
        asio::error_code ignored;
        s.close(ignored);
        // Out of descriptors or connections: a moment before the next.
        auto wait = std::make_shared<asio::steady_timer>(*contexts_[0]);
        wait->expires_after(deadlines::kAcceptPause);
        wait->async_wait([this, wait, tls](const asio::error_code& e) {
            if (!e && !stopping_) AcceptRtmp(tls);
        });
    });
}

// A listening socket on HOST:PORT (on the first network thread), and where
// it listens, for the log; null after one line on standard error.
std::unique_ptr<asio::ip::tcp::acceptor> Server::OpenAcceptor(const std::string& host,
                                                              const std::string& port,
                                                              const char* what,
                                                              std::string& where) {
    asio::io_context& first = *contexts_[0];
    asio::error_code error;
    asio::ip::tcp::resolver resolver(first);
    const auto endpoints = resolver.resolve(host, port, asio::ip::tcp::resolver::passive, error);
    if (!error && endpoints.empty()) error = asio::error::host_not_found;
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(first);
    if (!error) {
        const asio::ip::tcp::endpoint endpoint = *endpoints.begin();
        acceptor->open(endpoint.protocol(), error);
        if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor->bind(endpoint, error);
        if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        std::fprintf(stderr, "flvpack: cannot listen%s on %s:%s: %s\n", what, host.c_str(),
                     port.c_str(), error.message().c_str());
        return nullptr;
    }
    const auto local = acceptor->local_endpoint(error);
    where = local.address().to_string();
    if (local.address().is_v6()) where = "[" + where + "]";
    where += ":" + std::to_string(local.port());
    return acceptor;
}

bool Server::Listen() {
    for (auto& pause : acceptPause_) pause = std::make_unique<asio::steady_timer>(*contexts_[0]);
    std::string where;
    acceptor_ = OpenAcceptor(options_.host, options_.port, "", where);
    if (!acceptor_) return false;
    std::string names;
    for (const auto& entry : directory_->configured()) {
        names += (names.empty() ? "" : ", ") + ("http://" + where + "/" + entry.first + ".flv");
    }
    for (const auto& [name, url] : options_.pushes) {
        RtmpTarget target;
        std::string ignored;
        if (ParseRtmpUrl(url, target, ignored)) names += "; " + name + " pushed to " + target.shown;
    }
    LogLine("serving on http://" + where + "/ (" + std::to_string(contexts_.size()) +
            " threads): " + names);
    asio::error_code error;
    const auto local = acceptor_->local_endpoint(error);
    if (!error && !Unmapped(local.address()).is_loopback()) {
        LogLine(
            options_.statsAllow.empty()
                ? "/streams and /metrics answer this machine only (--stats-allow CIDR widens it)"
                : "/streams and /metrics answer this machine and --stats-allow only");
    }
    if (!options_.playSecret.empty()) LogLine("streams play from signed URLs only (--play-secret)");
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
    return true;
}

int Server::WaitAndStop(std::atomic<size_t>& done) {
    // Until Ctrl-C; then the viewers have a few seconds to get their last
    // tag out before the threads are stopped.
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto deadline = std::chrono::steady_clock::now() + deadlines::kViewersEnd;
    while (done < contexts_.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& context : contexts_) context->stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    bool sourcesDone = true;
    for (auto& entry : directory_->configured())
        sourcesDone &= entry.second->Join(deadlines::kSourcesEnd);
    for (auto& pusher : pushers_) sourcesDone &= pusher->Join(deadlines::kPushersEnd);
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
    if (!ListenAll()) return 1;
    sweep_ = std::make_unique<asio::steady_timer>(*contexts_[0]);
    std::signal(SIGPIPE, SIG_IGN);
#if FLVPACK_HAVE_LIBAV
    g_stopping = 0;
    AvInput::SetInterruptFlag(&g_stopping);
#endif
    signals_ = std::make_unique<asio::signal_set>(*contexts_[0], SIGINT, SIGTERM);
    signals_->async_wait([this](const asio::error_code& e, int) {
        if (!e) Shutdown();
    });
    for (auto& entry : directory_->configured()) entry.second->Start();
    for (auto& pusher : pushers_) pusher->Start();
    Accept(false);
    if (httpsAcceptor_) Accept(true);
    if (rtmpAcceptor_) AcceptRtmp(false);
    if (rtmpsAcceptor_) AcceptRtmp(true);
    Sweep();

    std::atomic<size_t> done{0};
    for (auto& context : contexts_) {
        asio::io_context* c = context.get();
        threads_.emplace_back([c, &done] {
            c->run();
            ++done;
        });
    }
    return WaitAndStop(done);
}

// `https`: the HTTPS listener, else the plain one.
void Server::Accept(bool https) {
    asio::ip::tcp::acceptor& acceptor = https ? *httpsAcceptor_ : *acceptor_;
    const size_t thread = nextThread_;
    nextThread_ = (nextThread_ + 1) % contexts_.size();
    acceptor.async_accept(
        *contexts_[thread],
        [this, thread, https, &acceptor](const asio::error_code& error, asio::ip::tcp::socket s) {
            if (stopping_) return;
            if (error) {
                if (error != asio::error::operation_aborted) PauseAccepting(error, https);
                return;
            }
            if (acceptPaused_[https]) {
                acceptPaused_[https] = false;
                LogLine("accepting connections again");
            }
            Accepted(std::move(s), thread, https);
            // Then whatever else is waiting, at once: one accept per turn of
            // an event loop that is busy writing to thousands of viewers
            // would keep new viewers waiting for seconds.
            for (int i = 0; i < kAcceptBurst; ++i) {
                const size_t next = nextThread_;
                asio::ip::tcp::socket more(*contexts_[next]);
                asio::error_code e;
                acceptor.non_blocking(true, e);
                if (!e) acceptor.accept(more, e);
                if (e) break;
                nextThread_ = (next + 1) % contexts_.size();
                Accepted(std::move(more), next, https);
            }
            Accept(https);
        });
}

void Server::PauseAccepting(const asio::error_code& error, bool https) {
    if (!acceptPaused_[https]) {
        acceptPaused_[https] = true;
        LogLine("cannot accept connections: " + error.message() + "; trying every " +
                std::to_string(deadlines::kAcceptPause.count()) + " ms");
    }
    asio::steady_timer& pause = *acceptPause_[https];
    pause.expires_after(deadlines::kAcceptPause);
    pause.async_wait([this, https](const asio::error_code& e) {
        if (!e && !stopping_) Accept(https);
    });
}

void Server::Accepted(asio::ip::tcp::socket s, size_t thread, bool https) {
    if (connections_ >= options_.maxConnections) {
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
        return;
    }
    auto connection = std::make_shared<HttpConnection>(std::move(s), *directory_, options_,
                                                       ConnectionSlot(connections_), thread,
                                                       https ? tls_->native_handle() : nullptr);
    asio::post(*contexts_[thread], [connection] { connection->Start(); });
}

bool Server::ListenHttps() {
    std::string where;
    httpsAcceptor_ = OpenAcceptor(options_.httpsHost, options_.httpsPort, " for HTTPS", where);
    if (!httpsAcceptor_) return false;
    LogLine("serving HTTPS on https://" + where + "/ with " + options_.tlsCert);
    reload_ = std::make_unique<asio::signal_set>(*contexts_[0], SIGHUP);
    WaitForReload();
    return true;
}

void Server::WaitForReload() {
    reload_->async_wait([this](const asio::error_code& e, int) {
        if (e || stopping_) return;
        std::string error;
        auto fresh = LoadTlsContext(options_.tlsCert, options_.tlsKey, error);
        if (fresh) {
            // Sessions hold their own reference to the context they began on.
            tls_ = std::move(fresh);
            LogLine("SIGHUP: loaded " + options_.tlsCert + " and its key again");
        } else {
            LogLine("SIGHUP: " + error + "; HTTPS goes on with the certificate it had");
        }
        WaitForReload();
    });
}

void Server::Shutdown() {
    if (stopping_.exchange(true)) return;
    LogLine("stopping: ending every viewer's stream");
    g_stopping = 1;
    asio::error_code ignored;
    acceptor_->close(ignored);
    for (auto& pause : acceptPause_) pause->cancel();
    if (httpsAcceptor_) httpsAcceptor_->close(ignored);
    if (reload_) reload_->cancel(ignored);
    if (rtmpAcceptor_) rtmpAcceptor_->close(ignored);
    if (rtmpsAcceptor_) rtmpsAcceptor_->close(ignored);
    if (sweep_) sweep_->cancel();
    signals_->cancel(ignored);
    directory_->Close();
    for (auto& entry : directory_->configured()) entry.second->Stop();
    for (auto& pusher : pushers_) pusher->Stop();
    for (size_t i = 0; i < contexts_.size(); ++i) {
        asio::post(*contexts_[i], [this, i] {
            directory_->ForEach([i](LiveStream& stream) { stream.fanout(i).EndAll(); });
        });
    }
    for (auto& guard : guards_) guard.reset();
}

}  // namespace flvtool
