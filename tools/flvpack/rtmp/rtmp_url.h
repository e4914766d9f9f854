// rtmp://HOST[:PORT]/APP/STREAM[?QUERY]: where a stream is published
// (rtmps://: the same over TLS, port 443 unless given). The stream name
// (often a platform's stream key) is a secret: messages show the URL with
// it hidden.
#ifndef FLVPACK_TOOLS_RTMP_RTMP_URL_H
#define FLVPACK_TOOLS_RTMP_RTMP_URL_H

#include <string>

namespace flvtool {

struct RtmpTarget {
    std::string host, port = "1935", app, name;
    std::string tcUrl;  // rtmp://HOST:PORT/APP, what `connect` names
    std::string shown;  // rtmp://HOST:PORT/APP/***, for messages
    bool tls = false;   // rtmps://
    // rtmps://: the server's certificate is checked against the system's
    // trusted CAs and the host name unless this is set (--insecure).
    bool insecure = false;
};

// rtmp:// or rtmps://: a URL that the command publishes to.
bool IsRtmpUrl(const std::string& text);
bool ParseRtmpUrl(const std::string& url, RtmpTarget& out, std::string& error);

}  // namespace flvtool

#endif
