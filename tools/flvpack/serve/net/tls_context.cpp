#include "serve/net/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "serve/base/text_file.h"

namespace flvtool {
namespace {

// Mozilla's "intermediate" list for TLS 1.2 (TLS 1.3's own suites are all
// AEAD and stay as OpenSSL orders them).
const char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string Reason(const asio::system_error& e) {
    // Asio's message names OpenSSL's reason ("no start line", "key values
    // mismatch"); the error queue is left clean for the next one.
    ERR_clear_error();
    return e.code().message();
}

}  // namespace

std::unique_ptr<asio::ssl::context> LoadTlsContext(const std::string& certificate,
                                                   const std::string& key, std::string& error) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
    // A connection's 16 KiB read and write buffers are given back whenever
    // they are empty: thousands of idle or half-open connections then hold
    // a few KiB each instead of 34.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Read here, bounded, from regular files only: OpenSSL would read a
    // FIFO or /dev/zero as long as it gives.
    std::string chain, pem, why;
    if (!ReadTextFile(certificate, kSettingsFileLimit, chain, why)) {
        error = "the TLS certificate " + certificate + " does not load: " + why;
        return nullptr;
    }
    // The key's text is wiped once OpenSSL holds the key.
    struct Wipe {
        std::string& text;
        ~Wipe() {
            if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
        }
    } wipe{pem};
    if (!ReadTextFile(key, kSecretFileLimit, pem, why)) {
        error = "the TLS key " + key + " does not load: " + why;
        return nullptr;
    }
    try {
        context->use_certificate_chain(asio::buffer(chain));
    } catch (const asio::system_error& e) {
        error = "the TLS certificate " + certificate + " does not load: " + Reason(e);
        return nullptr;
    }
    try {
        context->use_private_key(asio::buffer(pem), asio::ssl::context::pem);
    } catch (const asio::system_error& e) {
        // OpenSSL compares the key with the certificate as it loads it.
        const bool mismatch = ERR_GET_REASON(static_cast<unsigned long>(e.code().value())) ==
                              X509_R_KEY_VALUES_MISMATCH;
        error = mismatch
                    ? "the TLS key " + key + " is not the key of the certificate " + certificate
                    : "the TLS key " + key + " does not load: " + Reason(e);
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = "the TLS key " + key + " is not the key of the certificate " + certificate;
        return nullptr;
    }
    return context;
}

}  // namespace flvtool
