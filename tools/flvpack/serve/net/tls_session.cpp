/*
 * Runs an OpenSSL server session between two BIOs: a memory BIO that Feed fills with ciphertext,
 * and a custom sink that appends what OpenSSL writes to the session's own buffers. Handshake,
 * Read, Write and Shutdown may all add output, which the caller takes from output() and
 * acknowledges with Sent. Between Hold and Sent, new output goes to later_, because growing out_
 * could move the bytes being sent.
 */
#include "serve/net/tls_session.h"

#include <openssl/err.h>

#include <climits>

namespace flvtool {
namespace {

const BIO_METHOD* OutputMethod(int (*write)(BIO*, const char*, int),
                               long (*ctrl)(BIO*, int, long, void*)) {
    // Built on the first call and shared by all sessions for the life of the process; the
    // arguments of later calls are not looked at.
    static BIO_METHOD* const method = [&] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "flvpack output");
        BIO_meth_set_write(m, write);
        BIO_meth_set_ctrl(m, ctrl);
        return m;
    }();
    return method;
}

}  // namespace

TlsSession::TlsSession(SSL_CTX* context) : ssl_(SSL_new(context)) {
    if (ssl_ == nullptr) {
        error_ = "out of memory for a TLS session";
        return;
    }
    in_ = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(OutputMethod(&TlsSession::BioWrite, &TlsSession::BioCtrl));
    BIO_set_data(out, this);
    BIO_set_init(out, 1);
    // An empty input is "read again later", not the end of the connection.
    BIO_set_mem_eof_return(in_, -1);
    // SSL_set_bio takes ownership of both BIOs, so SSL_free releases them and in_ must not be
    // freed separately.
    SSL_set_bio(ssl_, in_, out);
    SSL_set_accept_state(ssl_);
}

TlsSession::~TlsSession() {
    if (ssl_ != nullptr) SSL_free(ssl_);
}

int TlsSession::BioWrite(BIO* bio, const char* data, int size) {
    auto* self = static_cast<TlsSession*>(BIO_get_data(bio));
    if (self->holding_) {
        self->later_.insert(self->later_.end(), data, data + size);
        return size;
    }
    if (self->outAt_ == self->out_.size()) {
        self->out_.clear();
        self->outAt_ = 0;
    }
    self->out_.insert(self->out_.end(), data, data + size);
    return size;
}

long TlsSession::BioCtrl(BIO*, int command, long, void*) {
    // OpenSSL flushes after each flight; the caller sends when it can.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

void TlsSession::Feed(const uint8_t* data, size_t size) {
    while (size > 0) {
        const int n = BIO_write(in_, data, static_cast<int>(size > INT_MAX ? INT_MAX : size));
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Must directly follow the failing call, as SSL_get_error depends on its result and on the
// thread's error queue. Running out of input is reported as WantRead and leaves error_ alone.
TlsSession::Step TlsSession::Fail(const char* what, int result) {
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ) return Step::WantRead;
    if (code == SSL_ERROR_ZERO_RETURN) return Step::Closed;
    const unsigned long e = ERR_get_error();
    char reason[256] = "the connection ended";
    if (e != 0) ERR_error_string_n(e, reason, sizeof reason);
    ERR_clear_error();
    error_ = std::string(what) + ": " + reason;
    return Step::Failed;
}

TlsSession::Step TlsSession::Handshake() {
    if (ssl_ == nullptr) return Step::Failed;
    const int r = SSL_do_handshake(ssl_);
    return r == 1 ? Step::Done : Fail("TLS handshake", r);
}

TlsSession::Step TlsSession::Read(char* buffer, size_t size, size_t& n) {
    n = 0;
    const int r = SSL_read_ex(ssl_, buffer, size, &n);
    return r == 1 ? Step::Done : Fail("TLS", r);
}

bool TlsSession::Write(const void* data, size_t size) {
    if (size == 0) return true;
    size_t written = 0;
    return SSL_write_ex(ssl_, data, size, &written) == 1 && written == size;
}

void TlsSession::Shutdown() {
    // SSL_shutdown is an error while the handshake is still under way, so it is skipped then.
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
}

// With 100 bytes in out_ and 20 in later_, Sent(60) leaves outAt_ at 60 and out_ 120 long, 60
// still to send; Sent(100) empties out_ first, and the 20 start it afresh.
void TlsSession::Sent(size_t n) {
    holding_ = false;
    outAt_ += n;
    if (outAt_ >= out_.size()) {
        out_.clear();
        outAt_ = 0;
    }
    if (!later_.empty()) {
        out_.insert(out_.end(), later_.begin(), later_.end());
        later_.clear();
    }
}

}  // namespace flvtool
