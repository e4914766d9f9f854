#include "serve/net/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace flvtool {

Link::Link(asio::ip::tcp::socket socket, SSL_CTX* tls) : socket_(std::move(socket)) {
    if (tls != nullptr) tls_ = std::make_unique<TlsSession>(tls);
}

namespace {

asio::error_code LastError() { return asio::error_code(errno, asio::system_category()); }

}  // namespace

bool Link::MoveTo(asio::io_context& context) {
    asio::error_code error;
    const asio::ip::tcp protocol = socket_.local_endpoint(error).protocol();
    if (error) return false;
    const asio::ip::tcp::socket::native_handle_type fd = socket_.release(error);
    if (error) return false;
    asio::ip::tcp::socket moved(context);
    moved.assign(protocol, fd, error);
    if (error) {
        ::close(fd);
        return false;
    }
    socket_ = std::move(moved);
    return true;
}

size_t Link::Send(const iovec* iov, int count, asio::error_code& error) {
    error.clear();
    if (!tls_) {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = static_cast<size_t>(count);
        for (;;) {
            const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            error = errno == EAGAIN || errno == EWOULDBLOCK
                        ? asio::error_code(asio::error::would_block)
                        : LastError();
            return 0;
        }
    }
    // Only once the previous batch is out: the output buffer is then reused
    // from its start, and never grows past one batch.
    if (Pending() && !Flush(error)) {
        if (!error) error = asio::error::would_block;
        return 0;
    }
    // At most kMaxPendingOutput of plaintext a call: the output buffer
    // stays that small (the rest of a joiner's GOP goes in the next calls).
    size_t taken = 0;
    for (int i = 0; i < count && taken < kMaxPendingOutput; ++i) {
        const size_t n = std::min(iov[i].iov_len, kMaxPendingOutput - taken);
        if (!tls_->Write(iov[i].iov_base, n)) {
            error = asio::error_code(EPROTO, asio::system_category());
            return 0;
        }
        taken += n;
    }
    // What the socket does not take now stays pending: taken all the same.
    asio::error_code flushed;
    if (!Flush(flushed) && flushed) {
        error = flushed;
        return 0;
    }
    return taken;
}

bool Link::Flush(asio::error_code& error) {
    error.clear();
    while (Pending()) {
        const ssize_t n = ::send(socket_.native_handle(), tls_->output(), tls_->outputContiguous(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) error = LastError();
            return false;
        }
        tls_->Sent(static_cast<size_t>(n));
    }
    return true;
}

void Link::ShutdownSend() {
    if (tls_) {
        tls_->Shutdown();
        asio::error_code ignored;
        Flush(ignored);  // the close_notify, if the socket takes it now
    }
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Link::Close() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace flvtool
