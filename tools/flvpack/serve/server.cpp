#include "serve/server.h"

#include <csignal>
#include <cstdio>

#include "serve/fanout.h"
#include "serve/http_connection.h"
#include "serve/log.h"
#if FLVPACK_HAVE_LIBAV
#include "input/av_input.h"
#endif

namespace flvtool {
namespace {

// Makes libavformat's blocking reads return when the server stops.
volatile int g_stopping = 0;

}  // namespace

Server::Server(const ServeOptions& options) : options_(options) {
    unsigned n = options.threads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (const auto& [name, input] : options.streams) {
        auto stream = std::make_unique<LiveStream>(name, input, options.stream);
        for (auto& context : contexts_) {
            stream->AddFanout(std::make_shared<Fanout>(*context, options.limits));
        }
        streams_[name] = std::move(stream);
    }
    for (const auto& [name, url] : options.pushes) {
        RtmpTarget target;
        std::string ignored;  // checked when the options were read
        if (!ParseRtmpUrl(url, target, ignored)) continue;
        pushers_.push_back(std::make_unique<Pusher>(*streams_.at(name), target, options.limits));
    }
}

Server::~Server() {
    pushers_.clear();
    // The viewers go first, while their io_contexts exist; then the streams
    // (with their fan-outs) and the other I/O objects, then the io_contexts
    // and what they still hold.
    for (auto& entry : streams_) {
        for (size_t i = 0; i < contexts_.size(); ++i) entry.second->fanout(i).Clear();
    }
    streams_.clear();
    signals_.reset();
    acceptPause_.reset();
    acceptor_.reset();
    guards_.clear();
    contexts_.clear();
}

LiveStream* Server::Find(const std::string& name) const {
    const auto it = streams_.find(name);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::vector<StreamStatus> Server::Status() const {
    std::vector<StreamStatus> all;
    for (const auto& entry : streams_) all.push_back(entry.second->Status());
    return all;
}

bool Server::Listen() {
    asio::io_context& first = *contexts_[0];
    asio::error_code error;
    asio::ip::tcp::resolver resolver(first);
    const auto endpoints =
        resolver.resolve(options_.host, options_.port, asio::ip::tcp::resolver::passive, error);
    if (!error && endpoints.empty()) error = asio::error::host_not_found;
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(first);
    acceptPause_ = std::make_unique<asio::steady_timer>(first);
    if (!error) {
        const asio::ip::tcp::endpoint endpoint = *endpoints.begin();
        acceptor_->open(endpoint.protocol(), error);
        if (!error) acceptor_->set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor_->bind(endpoint, error);
        if (!error) acceptor_->listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        std::fprintf(stderr, "flvpack: cannot listen on %s:%s: %s\n", options_.host.c_str(),
                     options_.port.c_str(), error.message().c_str());
        return false;
    }
    const auto local = acceptor_->local_endpoint(error);
    std::string where = local.address().to_string();
    if (local.address().is_v6()) where = "[" + where + "]";
    where += ":" + std::to_string(local.port());
    std::string names;
    for (const auto& entry : streams_) {
        names += (names.empty() ? "" : ", ") + ("http://" + where + "/" + entry.first + ".flv");
    }
    for (const auto& [name, url] : options_.pushes) {
        RtmpTarget target;
        std::string ignored;
        if (ParseRtmpUrl(url, target, ignored)) names += "; " + name + " pushed to " + target.shown;
    }
    LogLine("serving on http://" + where + "/ (" + std::to_string(contexts_.size()) +
            " threads): " + names);
    return true;
}

int Server::Run() {
    if (!Listen()) return 1;
    std::signal(SIGPIPE, SIG_IGN);
#if FLVPACK_HAVE_LIBAV
    g_stopping = 0;
    AvInput::SetInterruptFlag(&g_stopping);
#endif
    signals_ = std::make_unique<asio::signal_set>(*contexts_[0], SIGINT, SIGTERM);
    signals_->async_wait([this](const asio::error_code& e, int) {
        if (!e) Shutdown();
    });
    for (auto& entry : streams_) entry.second->Start();
    for (auto& pusher : pushers_) pusher->Start();
    Accept();

    std::atomic<size_t> done{0};
    for (auto& context : contexts_) {
        asio::io_context* c = context.get();
        threads_.emplace_back([c, &done] {
            c->run();
            ++done;
        });
    }
    // Until Ctrl-C; then the viewers have a few seconds to get their last
    // tag out before the threads are stopped.
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (done < contexts_.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& context : contexts_) context->stop();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    bool sourcesDone = true;
    for (auto& entry : streams_) sourcesDone &= entry.second->Join(std::chrono::seconds(2));
    for (auto& pusher : pushers_) sourcesDone &= pusher->Join(std::chrono::seconds(3));
    LogLine("stopped");
    if (!sourcesDone) {
        // A source still blocked reading standard input or a FIFO: nothing
        // more will be read from it.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

void Server::Accept() {
    const size_t thread = nextThread_;
    nextThread_ = (nextThread_ + 1) % contexts_.size();
    acceptor_->async_accept(*contexts_[thread],
                            [this, thread](const asio::error_code& error, asio::ip::tcp::socket s) {
                                if (stopping_) return;
                                if (error) {
                                    if (error != asio::error::operation_aborted) {
                                        PauseAccepting(error);
                                    }
                                    return;
                                }
                                if (acceptPaused_) {
                                    acceptPaused_ = false;
                                    LogLine("accepting connections again");
                                }
                                Accepted(std::move(s), thread);
                                // Then whatever else is waiting, at once: one accept per turn of
                                // an event loop that is busy writing to thousands of viewers
                                // would keep new viewers waiting for seconds.
                                for (int i = 0; i < kAcceptBurst; ++i) {
                                    const size_t next = nextThread_;
                                    asio::ip::tcp::socket more(*contexts_[next]);
                                    asio::error_code e;
                                    acceptor_->non_blocking(true, e);
                                    if (!e) acceptor_->accept(more, e);
                                    if (e) break;
                                    nextThread_ = (next + 1) % contexts_.size();
                                    Accepted(std::move(more), next);
                                }
                                Accept();
                            });
}

void Server::PauseAccepting(const asio::error_code& error) {
    if (!acceptPaused_) {
        acceptPaused_ = true;
        LogLine("cannot accept connections: " + error.message() + "; trying every 100 ms");
    }
    acceptPause_->expires_after(std::chrono::milliseconds(100));
    acceptPause_->async_wait([this](const asio::error_code& e) {
        if (!e && !stopping_) Accept();
    });
}

void Server::Accepted(asio::ip::tcp::socket s, size_t thread) {
    if (connections_ >= options_.maxConnections) {
        // Refused with an answer, so that a client (or its operator) knows
        // why: the few bytes fit the new socket's empty send buffer, sent
        // without waiting.
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
            "Content-Length: 25\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
            "too many connections now\n";
        asio::error_code ignored;
        s.non_blocking(true, ignored);
        s.send(asio::buffer(kBusy, sizeof kBusy - 1), 0, ignored);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s.close(ignored);
        return;
    }
    auto connection =
        std::make_shared<HttpConnection>(std::move(s), *this, ConnectionSlot(connections_), thread);
    asio::post(*contexts_[thread], [connection] { connection->Start(); });
}

void Server::Shutdown() {
    if (stopping_.exchange(true)) return;
    LogLine("stopping: ending every viewer's stream");
    g_stopping = 1;
    asio::error_code ignored;
    acceptor_->close(ignored);
    acceptPause_->cancel();
    signals_->cancel(ignored);
    for (auto& entry : streams_) entry.second->Stop();
    for (auto& pusher : pushers_) pusher->Stop();
    for (size_t i = 0; i < contexts_.size(); ++i) {
        asio::post(*contexts_[i], [this, i] {
            for (auto& entry : streams_) entry.second->fanout(i).EndAll();
        });
    }
    for (auto& guard : guards_) guard.reset();
}

}  // namespace flvtool
