// The HTTPS listener's certificate and key, on OpenSSL through Asio's
// context: TLS 1.2 and 1.3 only, forward-secret AEAD ciphers, the server's
// order of preference.
#ifndef FLVPACK_TOOLS_SERVE_TLS_CONTEXT_H
#define FLVPACK_TOOLS_SERVE_TLS_CONTEXT_H

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <string>

namespace flvtool {

// `certificate`: PEM, the server's certificate first and then the chain
// as it is to be sent; `key`: its private key (PEM). Null with one line in
// `error` when a file does not load or the key is not the certificate's.
std::unique_ptr<asio::ssl::context> LoadTlsContext(const std::string& certificate,
                                                   const std::string& key, std::string& error);

}  // namespace flvtool

#endif
