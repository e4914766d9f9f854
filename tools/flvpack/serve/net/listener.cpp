/*
 * Opens one listening TCP socket on the first io_context and keeps a single chain of accepts going
 * on it: an asynchronous accept, then a burst of non-blocking ones, then the next asynchronous
 * one. Sockets go to the callback already bound to an io_context picked in rotation. An accept
 * error or a refusal by the callback leads through the timer back into the chain. Open has to
 * succeed before Start, and the handlers capture this, so the object must outlive them.
 */
#include "serve/net/listener.h"

#include <cstdio>

#include "serve/base/deadlines.h"
#include "serve/base/log.h"
#include "serve/net/peer_address.h"

namespace flvtool {

Listener::Listener(const std::vector<std::unique_ptr<asio::io_context>>& contexts, Take take)
    : contexts_(contexts), take_(std::move(take)), acceptor_(*contexts[0]), pause_(*contexts[0]) {}

bool Listener::Open(const std::string& host, const std::string& port, const char* what,
                    std::string& where) {
    asio::error_code error;
    asio::ip::tcp::resolver resolver(*contexts_[0]);
    const auto endpoints = resolver.resolve(host, port, asio::ip::tcp::resolver::passive, error);
    // An empty result without an error would make the dereference below invalid. Only the first
    // endpoint is tried, even when the name resolves to several.
    if (!error && endpoints.empty()) error = asio::error::host_not_found;
    if (!error) {
        const asio::ip::tcp::endpoint endpoint = *endpoints.begin();
        acceptor_.open(endpoint.protocol(), error);
        if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor_.bind(endpoint, error);
        if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        std::fprintf(stderr, "flvpack: cannot listen%s on %s:%s: %s\n", what, host.c_str(),
                     port.c_str(), error.message().c_str());
        return false;
    }
    // Read back from the socket, so a requested port of 0 is reported as the port the system
    // chose.
    const auto local = acceptor_.local_endpoint(error);
    where = local.address().to_string();
    if (local.address().is_v6()) where = "[" + where + "]";
    where += ":" + std::to_string(local.port());
    return true;
}

bool Listener::loopback() const {
    asio::error_code error;
    const auto local = acceptor_.local_endpoint(error);
    return !error && Unmapped(local.address()).is_loopback();
}

void Listener::Start() { Accept(); }

void Listener::Close() {
    closed_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
}

size_t Listener::NextThread() {
    const size_t thread = next_;
    next_ = (next_ + 1) % contexts_.size();
    return thread;
}

void Listener::Accept() {
    const size_t thread = NextThread();
    acceptor_.async_accept(*contexts_[thread], [this, thread](const asio::error_code& error,
                                                              asio::ip::tcp::socket s) {
        // closed_ is tested as well, since a handler already queued with a success when Close ran
        // still gets here; its socket then closes as it is destroyed.
        if (closed_ || error == asio::error::operation_aborted) return;
        if (error) {
            if (!paused_) {
                paused_ = true;
                acceptLog_.Log("cannot accept connections: " + error.message() + "; trying every " +
                               std::to_string(deadlines::kAcceptPause.count()) + " ms");
            }
            Pause();
            return;
        }
        if (paused_) {
            paused_ = false;
            acceptLog_.Log("accepting connections again");
        }
        if (!take_(std::move(s), thread)) {
            Pause();
            return;
        }
        for (int i = 0; i < kBurst; ++i) {
            // The socket is built on next_ without advancing it, so a failed accept uses up no
            // turn. With three contexts and next_ at 2, NextThread below returns 2 and moves next_
            // to 0.
            asio::ip::tcp::socket more(*contexts_[next_]);
            asio::error_code e;
            acceptor_.non_blocking(true, e);
            if (!e) acceptor_.accept(more, e);
            // Normally this is would_block, the queue being empty; another error that persists
            // comes back through the next async_accept, which logs it.
            if (e) break;
            if (!take_(std::move(more), NextThread())) {
                Pause();
                return;
            }
        }
        Accept();
    });
}

void Listener::Pause() {
    pause_.expires_after(deadlines::kAcceptPause);
    pause_.async_wait([this](const asio::error_code& e) {
        if (!e && !closed_) Accept();
    });
}

}  // namespace flvtool
