#include "serve/admission/play_token.h"

#include <openssl/crypto.h>

#include "serve/base/hmac.h"

namespace flvtool {
namespace {

// The value of `name` in a query of name=value pairs joined by '&', or
// null; a name given twice is taken as missing, so that a proxy and the
// server cannot read different ones.
bool QueryValue(const std::string& query, const std::string& name, std::string& value) {
    bool found = false;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
            pair[name.size()] == '=') {
            if (found) return false;
            value = pair.substr(name.size() + 1);
            found = true;
        }
        start = end + 1;
    }
    return found;
}

bool ParseUnix(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 12) return false;
    int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

namespace {

std::string Signed(const std::string& secret, const std::string& message) {
    return HmacSha256Hex(secret, message);
}

std::string Message(const std::string& path, const std::string& expires) {
    return path + "?expires=" + expires;
}

}  // namespace

PlayToken CheckPlayToken(const std::string& secret, const std::string& path,
                         const std::string& query, int64_t nowUnix) {
    std::string expires, token;
    int64_t expiresUnix = 0;
    if (!QueryValue(query, "expires", expires) || !QueryValue(query, "token", token) ||
        !ParseUnix(expires, expiresUnix)) {
        return PlayToken::Missing;
    }
    // Checked before the expiry, so that a wrong token is told as wrong
    // whatever its date; compared in constant time.
    for (char& c : token) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string expected = Signed(secret, Message(path, expires));
    if (token.size() != expected.size() ||
        CRYPTO_memcmp(token.data(), expected.data(), token.size()) != 0) {
        return PlayToken::Wrong;
    }
    return expiresUnix <= nowUnix ? PlayToken::Expired : PlayToken::Good;
}

std::string SignPlayPath(const std::string& secret, const std::string& path, int64_t expiresUnix) {
    return Signed(secret, Message(path, std::to_string(expiresUnix)));
}

}  // namespace flvtool
