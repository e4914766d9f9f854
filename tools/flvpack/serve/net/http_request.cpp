#include "serve/net/http_request.h"

#include <cstring>

namespace flvtool {
namespace {

// tchar of RFC 9110: the characters of methods and field names.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The line that starts at p: `lineEnd` before its CRLF (or bare LF),
// `next` after it; false when [p, end) holds no end of line yet.
bool FindLine(const char* p, const char* end, const char*& lineEnd, const char*& next) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (lf == nullptr) return false;
    lineEnd = static_cast<const char*>(lf);
    next = lineEnd + 1;
    if (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

HttpParse ParseRequestLine(const char* p, const char* end, HttpRequest& out) {
    const char* m = p;
    while (p != end && IsTokenChar(*p)) ++p;
    if (p == m || p == end || *p != ' ') return HttpParse::Bad;
    out.method.assign(m, p);
    ++p;
    const char* t = p;
    while (p != end && *p != ' ') {
        // Controls and bytes outside ASCII are not in a request target.
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) >= 0x7F) {
            return HttpParse::Bad;
        }
        ++p;
    }
    if (p == t || p == end) return HttpParse::Bad;
    const std::string target(t, p);
    ++p;
    const std::string version(p, end);
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return HttpParse::Bad;
    }
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return HttpParse::BadVersion;
    out.minorVersion = version[7] - '0';
    // Only the origin form (/path?query) names a stream; '*' and absolute
    // URLs are for proxies and OPTIONS *.
    if (target == "*") {
        out.path = "*";
        return HttpParse::Complete;
    }
    if (target[0] != '/') return HttpParse::Bad;
    const size_t q = target.find('?');
    if (!PercentDecode(target.substr(0, q), out.path)) return HttpParse::Bad;
    if (q != std::string::npos) out.query = target.substr(q + 1);
    return HttpParse::Complete;
}

}  // namespace

bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

const std::string* HttpRequest::header(const std::string& lowercaseName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowercaseName) return &value;
    }
    return nullptr;
}

HttpParse ParseHttpRequest(const char* data, size_t size, const HttpLimits& limits,
                           HttpRequest& out, size_t& headLength) {
    out = HttpRequest{};
    headLength = 0;
    const char* p = data;
    const char* end = data + (size < limits.maxHead ? size : limits.maxHead);
    // Empty lines before the request line are allowed (RFC 9112 2.2).
    while (p != end && (*p == '\r' || *p == '\n')) ++p;
    const char* lineEnd = nullptr;
    const char* next = nullptr;
    const HttpParse incomplete =
        size >= limits.maxHead ? HttpParse::TooLarge : HttpParse::Incomplete;
    if (!FindLine(p, end, lineEnd, next)) return incomplete;
    const HttpParse line = ParseRequestLine(p, lineEnd, out);
    if (line != HttpParse::Complete) return line;
    for (p = next;; p = next) {
        if (!FindLine(p, end, lineEnd, next)) return incomplete;
        if (lineEnd == p) {  // the empty line: the end of the head
            headLength = static_cast<size_t>(next - data);
            break;
        }
        // A line folded onto the one before (obs-fold) is refused.
        if (IsBlank(*p)) return HttpParse::Bad;
        if (out.headers.size() >= limits.maxFields) return HttpParse::TooLarge;
        const char* n = p;
        while (n != lineEnd && IsTokenChar(*n)) ++n;
        // No white space between the name and the colon (RFC 9112 5.1).
        if (n == p || n == lineEnd || *n != ':') return HttpParse::Bad;
        std::string name(p, n);
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const char* v = n + 1;
        const char* ve = lineEnd;
        while (v != ve && IsBlank(*v)) ++v;
        while (ve != v && IsBlank(ve[-1])) --ve;
        for (const char* c = v; c != ve; ++c) {
            const auto u = static_cast<unsigned char>(*c);
            if ((u < 0x20 && u != '\t') || u == 0x7F) return HttpParse::Bad;
        }
        out.headers.emplace_back(std::move(name), std::string(v, ve));
    }
    // HTTP/1.1 keeps the connection unless told to close; 1.0 only when
    // asked to keep it.
    bool close = false, keep = false;
    for (const auto& [name, value] : out.headers) {
        if (name != "connection") continue;
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        close = close || lower.find("close") != std::string::npos;
        keep = keep || lower.find("keep-alive") != std::string::npos;
    }
    out.keepAlive = !close && (out.minorVersion == 1 || keep);
    // A request with a body (Content-Length or Transfer-Encoding) is not
    // one this server takes; the caller answers it and closes.
    return HttpParse::Complete;
}

}  // namespace flvtool
