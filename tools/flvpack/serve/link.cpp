#include "serve/link.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace flvtool {

Link::Link(asio::ip::tcp::socket socket, SSL_CTX* tls) : socket_(std::move(socket)) {
    if (tls != nullptr) tls_ = std::make_unique<TlsSession>(tls);
}

ssize_t Link::Send(const iovec* iov, int count) {
    if (!tls_) {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = static_cast<size_t>(count);
        return ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Only once the previous batch is out: the output buffer is then reused
    // from its start, and never grows past one batch.
    if (Pending()) {
        const int flushed = Flush();
        if (flushed < 0) return -1;
        if (flushed == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    // At most kMaxPendingOutput of plaintext a call: the output buffer
    // stays that small (the rest of a joiner's GOP goes in the next calls).
    size_t taken = 0;
    for (int i = 0; i < count && taken < kMaxPendingOutput; ++i) {
        const size_t n = std::min(iov[i].iov_len, kMaxPendingOutput - taken);
        if (!tls_->Write(iov[i].iov_base, n)) {
            errno = EPROTO;
            return -1;
        }
        taken += n;
    }
    if (Flush() < 0) return -1;
    return static_cast<ssize_t>(taken);
}

int Link::Flush() {
    while (Pending()) {
        const ssize_t n = ::send(socket_.native_handle(), tls_->output(), tls_->outputContiguous(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
        tls_->Sent(static_cast<size_t>(n));
    }
    return 1;
}

void Link::ShutdownSend() {
    if (tls_) {
        tls_->Shutdown();
        Flush();  // the close_notify, if the socket takes it now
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
