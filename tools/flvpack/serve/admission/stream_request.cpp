/*
 * Builds a StreamRequest from a connection's raw values and gives the log its short protocol
 * label.
 */
#include "serve/admission/stream_request.h"

namespace flvtool {

std::string StreamRequest::via() const {
    return protocol == "rtmp" || protocol == "rtmps" || protocol == "srt" ? protocol : "http";
}

StreamRequest RequestOf(const std::string& full, const std::string& query,
                        const std::string& client, const asio::ip::address& peer,
                        const std::string& protocol) {
    StreamRequest r;
    // Only the first '/' splits: "live/a/b" gives app "live" and name "a/b"; without one, app
    // stays empty.
    const size_t slash = full.find('/');
    if (slash == std::string::npos) {
        r.name = full;
    } else {
        r.app = full.substr(0, slash);
        r.name = full.substr(slash + 1);
    }
    r.query = query;
    r.client = client;
    r.peer = peer;
    r.protocol = protocol;
    return r;
}

}  // namespace flvtool
