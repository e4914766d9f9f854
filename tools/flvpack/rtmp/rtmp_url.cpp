/*
 * Splits an RTMP URL into the host, port, application and stream name of an RtmpTarget.
 * ParseRtmpUrl cuts off the scheme, lets SplitAuthority take the host and port apart, then checks
 * the port and path before building tcUrl and shown. Error texts use a masked form of the URL.
 */
#include "rtmp/rtmp_url.h"

namespace flvtool {

bool IsRtmpUrl(const std::string& text) {
    return text.rfind("rtmp://", 0) == 0 || text.rfind("rtmps://", 0) == 0;
}

namespace {

// [v6]:port, host:port or host; the port stays the scheme's without one.
bool SplitAuthority(const std::string& authority, RtmpTarget& out, const std::string& hidden,
                    std::string& error) {
    // The caller has ruled out an empty authority, so the first character exists. "[::1]:1936" has
    // its ] at 4, which gives the host "::1" and the port "1936".
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = hidden + ": unclosed [ in the host";
            return false;
        }
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                error = hidden + ": bad host";
                return false;
            }
            out.port = authority.substr(close + 2);
        }
        return true;
    }
    // "host:" leaves the port empty, which the caller refuses.
    const size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) out.port = authority.substr(colon + 1);
    return true;
}

}  // namespace

bool ParseRtmpUrl(const std::string& url, RtmpTarget& out, std::string& error) {
    // Clears all fields, insecure among them, so a caller must set that after parsing.
    out = RtmpTarget{};
    if (!IsRtmpUrl(url)) {
        error = "not an rtmp:// or rtmps:// URL";
        return false;
    }
    out.tls = url.rfind("rtmps://", 0) == 0;
    const std::string scheme = out.tls ? "rtmps://" : "rtmp://";
    if (out.tls) out.port = "443";
    const std::string hidden = scheme + ".../***";
    const std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    if (authority.empty() || slash == std::string::npos) {
        error = hidden + ": give " + scheme + "HOST[:PORT]/APP/STREAM";
        return false;
    }
    if (!SplitAuthority(authority, out, hidden, error)) return false;
    // Length and digits are tested before std::stoul, which therefore cannot throw here; "65536"
    // passes both and fails the range test.
    if (out.host.empty() || out.port.empty() || out.port.size() > 5 ||
        out.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(out.port) == 0 || std::stoul(out.port) > 65535) {
        error = hidden + ": bad host or port";
        return false;
    }
    const std::string path = rest.substr(slash + 1);
    // Only the first slash splits: "live/a/b?x=1" gives the application "live" and the name
    // "a/b?x=1".
    const size_t split = path.find('/');
    if (split == std::string::npos || split == 0 || split + 1 >= path.size()) {
        error = hidden + ": give an application and a stream name: " + scheme + "HOST/APP/STREAM";
        return false;
    }
    out.app = path.substr(0, split);
    out.name = path.substr(split + 1);
    for (const char c : out.app + out.name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            error = hidden + ": control characters in the path";
            return false;
        }
    }
    // SplitAuthority took the brackets off; without them an IPv6 host would run into the port.
    const std::string hostPart = authority[0] == '[' ? "[" + out.host + "]" : out.host;
    out.tcUrl = scheme + hostPart + ":" + out.port + "/" + out.app;
    out.shown = out.tcUrl + "/***";
    return true;
}

}  // namespace flvtool
