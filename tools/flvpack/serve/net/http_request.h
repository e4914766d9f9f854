// The head of an HTTP/1.x request, as the live server reads it from a
// viewer: request line and header fields, up to the empty line. Only what
// an origin for HTTP-FLV needs is kept; anything malformed is refused
// rather than guessed at (a request smuggled past a proxy starts with a
// guess).
#ifndef FLVPACK_TOOLS_SERVE_HTTP_REQUEST_H
#define FLVPACK_TOOLS_SERVE_HTTP_REQUEST_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace flvtool {

struct HttpRequest {
    std::string method;    // as sent (methods are case-sensitive)
    std::string path;      // percent-decoded, from the origin-form target
    std::string query;     // after '?', as sent
    int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
    bool keepAlive = true;
    // Header fields in order; names lowercased, values without the white
    // space around them.
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of a header field, or null.
    const std::string* header(const std::string& lowercaseName) const;
};

enum class HttpParse {
    Incomplete,  // no empty line yet: read more
    Complete,    // `headLength` bytes were the head
    Bad,         // 400: malformed
    TooLarge,    // 431: the head or a field is over the limits
    BadVersion,  // 505: not HTTP/1.0 or 1.1
};

struct HttpLimits {
    size_t maxHead = 8192;
    size_t maxFields = 64;
};

// Parses the request head at the start of `data`.
HttpParse ParseHttpRequest(const char* data, size_t size, const HttpLimits& limits,
                           HttpRequest& out, size_t& headLength);

// %XX escapes decoded; false for a broken escape or a decoded NUL.
bool PercentDecode(const std::string& in, std::string& out);

}  // namespace flvtool

#endif
