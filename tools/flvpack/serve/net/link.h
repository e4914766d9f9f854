// A client's connection as the server sees it, HTTP and RTMP alike:
// plaintext read and written over TCP, or over TLS
// (serve/net/tls_session.h) on the HTTPS and RTMPS listeners. The
// connection and its viewer keep one Link, on one thread.
#ifndef FLVPACK_TOOLS_SERVE_LINK_H
#define FLVPACK_TOOLS_SERVE_LINK_H

#include <sys/uio.h>

#include <array>
#include <asio.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serve/net/tls_session.h"

namespace flvtool {

// What the server's sockets to clients ask of the kernel's send buffer:
// little, so that the server's own bounded queue decides what a slow
// viewer misses (and a page or a response is sent from one copy).
constexpr int kClientSendBuffer = 64 * 1024;

class Link {
public:
    // With `tls`, the client must first complete a TLS handshake.
    explicit Link(asio::ip::tcp::socket socket, SSL_CTX* tls = nullptr);

    asio::ip::tcp::socket& socket() { return socket_; }
    bool secure() const { return tls_ != nullptr; }  // over TLS
    const asio::ip::tcp::socket& socket() const { return socket_; }

    // Every call reports as Asio does, with an asio::error_code.
    //
    // handler(asio::error_code): once the handshake is done (at once
    // without TLS); on an error, failure() says what went wrong, for the
    // log.
    template <typename Handler>
    void AsyncHandshake(Handler handler);
    const std::string& failure() const { return failure_; }
    // Some plaintext from the client: handler(asio::error_code, size_t); the
    // end of the client's data (its FIN, or its close_notify) is eof.
    template <typename Handler>
    void AsyncReadSome(asio::mutable_buffer buffer, Handler handler);
    // All of `buffers`: handler(asio::error_code). Over TLS, at most a few
    // records' worth of ciphertext waits at a time, however large the body.
    template <typename Handler>
    void AsyncWrite(std::array<asio::const_buffer, 2> buffers, Handler handler);

    // A viewer's gather write, without waiting: the plaintext bytes taken;
    // `error` is would_block when the socket takes nothing now. Over TLS up
    // to 64 KiB are taken (encrypted) and what the socket does not take at
    // once stays Pending().
    size_t Send(const iovec* iov, int count, asio::error_code& error);
    bool Pending() const { return tls_ != nullptr && tls_->outputSize() > 0; }
    // Writes what is pending, without waiting: true when all is out; false
    // when the socket is full (no error) or with the error.
    bool Flush(asio::error_code& error);

    // Onto another thread's loop, with nothing outstanding on it: the same
    // descriptor (and TLS session) from then on handled there. False when
    // it could not be moved; it is then still here, or closed if it was
    // lost on the way.
    bool MoveTo(asio::io_context& context);
    // No more from us: close_notify over TLS, then the TCP shutdown.
    void ShutdownSend();
    void Close();

private:
    // Clients send little after the handshake: a record may come in pieces.
    static constexpr size_t kReadSize = 4096;
    static constexpr size_t kMaxPendingOutput = 64 * 1024;

    template <typename Handler>
    void HandshakeStep(Handler handler);
    template <typename Handler>
    void ReadStep(asio::mutable_buffer buffer, Handler handler);
    template <typename Handler>
    void WriteStep(Handler handler);
    // Sends the ciphertext pending, then handler(asio::error_code).
    template <typename Handler>
    void SendOutput(Handler handler);

    asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsSession> tls_;
    std::string failure_;
    std::vector<uint8_t> readBuffer_;
    std::array<asio::const_buffer, 2> writing_{};
};

template <typename Handler>
void Link::AsyncHandshake(Handler handler) {
    if (!tls_) {
        asio::post(socket_.get_executor(),
                   [handler = std::move(handler)]() mutable { handler(asio::error_code()); });
        return;
    }
    readBuffer_.resize(kReadSize);
    HandshakeStep(std::move(handler));
}

template <typename Handler>
void Link::SendOutput(Handler handler) {
    if (tls_->outputSize() == 0) {
        handler(asio::error_code());
        return;
    }
    tls_->Hold();
    asio::async_write(
        socket_, asio::buffer(tls_->output(), tls_->outputContiguous()),
        [this, handler = std::move(handler)](const asio::error_code& error, size_t n) mutable {
            tls_->Sent(n);
            if (!error && tls_->outputSize() > 0) {
                SendOutput(std::move(handler));  // what came meanwhile
                return;
            }
            handler(error);
        });
}

template <typename Handler>
void Link::HandshakeStep(Handler handler) {
    const TlsSession::Step step = tls_->Handshake();
    // What the handshake wrote (its flight, or an alert) goes out first.
    SendOutput([this, step, handler = std::move(handler)](const asio::error_code& error) mutable {
        if (step == TlsSession::Step::Failed) {
            failure_ = tls_->error();
            handler(asio::error_code(asio::error::connection_aborted));
            return;
        }
        if (error) {
            failure_ = "TLS handshake: " + error.message();
            handler(error);
            return;
        }
        if (step == TlsSession::Step::Done) {
            handler(asio::error_code());
            return;
        }
        if (step != TlsSession::Step::WantRead) {
            failure_ = "TLS handshake: the client closed";
            handler(asio::error_code(asio::error::eof));
            return;
        }
        socket_.async_read_some(
            asio::buffer(readBuffer_),
            [this, handler = std::move(handler)](const asio::error_code& e, size_t n) mutable {
                if (e) {
                    failure_ = "TLS handshake: " + e.message();
                    handler(e);
                    return;
                }
                tls_->Feed(readBuffer_.data(), n);
                HandshakeStep(std::move(handler));
            });
    });
}

template <typename Handler>
void Link::AsyncReadSome(asio::mutable_buffer buffer, Handler handler) {
    if (!tls_) {
        socket_.async_read_some(buffer, std::move(handler));
        return;
    }
    ReadStep(buffer, std::move(handler));
}

template <typename Handler>
void Link::ReadStep(asio::mutable_buffer buffer, Handler handler) {
    size_t n = 0;
    const TlsSession::Step step = tls_->Read(static_cast<char*>(buffer.data()), buffer.size(), n);
    if (step == TlsSession::Step::WantRead) {
        socket_.async_read_some(asio::buffer(readBuffer_),
                                [this, buffer, handler = std::move(handler)](
                                    const asio::error_code& e, size_t got) mutable {
                                    if (e) {
                                        handler(e, 0);
                                        return;
                                    }
                                    tls_->Feed(readBuffer_.data(), got);
                                    ReadStep(buffer, std::move(handler));
                                });
        return;
    }
    asio::error_code error;
    if (step == TlsSession::Step::Closed) error = asio::error::eof;
    if (step == TlsSession::Step::Failed) error = asio::error::connection_reset;
    asio::post(socket_.get_executor(),
               [handler = std::move(handler), error, n]() mutable { handler(error, n); });
}

template <typename Handler>
void Link::AsyncWrite(std::array<asio::const_buffer, 2> buffers, Handler handler) {
    if (!tls_) {
        asio::async_write(socket_, buffers,
                          [handler = std::move(handler)](const asio::error_code& error,
                                                         size_t) mutable { handler(error); });
        return;
    }
    writing_ = buffers;
    WriteStep(std::move(handler));
}

template <typename Handler>
void Link::WriteStep(Handler handler) {
    for (asio::const_buffer& b : writing_) {
        while (b.size() > 0 && tls_->outputSize() < kMaxPendingOutput) {
            const size_t n = std::min<size_t>(b.size(), 16 * 1024);
            if (!tls_->Write(b.data(), n)) {
                handler(asio::error::connection_reset);
                return;
            }
            b += n;
        }
    }
    const bool done = writing_[0].size() == 0 && writing_[1].size() == 0;
    SendOutput([this, done, handler = std::move(handler)](const asio::error_code& error) mutable {
        if (error || done) {
            handler(error);
            return;
        }
        WriteStep(std::move(handler));
    });
}

}  // namespace flvtool

#endif
