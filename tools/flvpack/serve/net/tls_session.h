// One TLS server session on OpenSSL, with the network left to the caller:
// ciphertext from the client is fed in, and what OpenSSL writes goes into
// this session's own output buffer, from which the caller writes it to
// the socket as it likes (one gather of a viewer's batch, encrypted).
//
// OpenSSL's record layer hands each record to its BIO from a buffer it
// reuses, so the BIO has to take the bytes: a socket BIO would make one
// system call per record (two or three per tag), a memory BIO clears and
// moves its buffer as it is read. Here the BIO appends to a buffer that is
// sent from where it stands and reused: one copy of the ciphertext, and
// the buffer allocates nothing once it has grown to a batch. (OpenSSL 3.0
// itself allocates two or three times per SSL_write, whatever the cipher;
// one write per batch would need the batch's plaintext copied first.)
#ifndef FLVPACK_TOOLS_SERVE_TLS_SESSION_H
#define FLVPACK_TOOLS_SERVE_TLS_SESSION_H

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flvtool {

class TlsSession {
public:
    enum class Step { Done, WantRead, Closed, Failed };

    explicit TlsSession(SSL_CTX* context);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Ciphertext from the client.
    void Feed(const uint8_t* data, size_t size);
    // Until Done; WantRead: feed more. Failed: `error()` says why.
    Step Handshake();
    // Plaintext from the client into `buffer`: Done with `n` bytes (n > 0),
    // WantRead, Closed (the client's close_notify) or Failed.
    Step Read(char* buffer, size_t size, size_t& n);
    // Encrypts `size` bytes into the output; false if OpenSSL refuses.
    bool Write(const void* data, size_t size);
    // close_notify into the output.
    void Shutdown();

    // The ciphertext not yet sent, and the bytes of it that were. While a
    // write of output() waits (Hold), what OpenSSL writes meanwhile (a
    // reply while reading) waits beside it, so the bytes being sent stay
    // where they are; Sent ends the hold.
    const uint8_t* output() const { return out_.data() + outAt_; }
    size_t outputSize() const { return out_.size() - outAt_ + later_.size(); }
    size_t outputContiguous() const { return out_.size() - outAt_; }
    void Hold() { holding_ = true; }
    void Sent(size_t n);
    const std::string& error() const { return error_; }

private:
    static int BioWrite(BIO* bio, const char* data, int size);
    static long BioCtrl(BIO* bio, int command, long value, void* pointer);
    Step Fail(const char* what, int result);

    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;  // a memory BIO, owned by ssl_
    std::vector<uint8_t> out_, later_;
    size_t outAt_ = 0;
    bool holding_ = false;
    std::string error_;
};

}  // namespace flvtool

#endif
