// The control API a web backend uses to end what it allowed:
//
//   POST /api/close?stream=APP/NAME   ends a publication (its publisher's
//                                     connection closes; its viewers wait
//                                     out the grace as for any publisher
//                                     that left)
//   POST /api/close?viewer=ID         closes one viewer (IDs as /streams
//                                     shows them)
//
// Only with "Authorization: Bearer TOKEN", the token of --api-token-file
// (compared in constant time), and only from the addresses that may read
// /streams: 401 without the token, 403 from elsewhere, 404 for what does
// not exist (and for the API itself without --api-token-file), 400 for a
// request that names neither, 405 for another method.
#ifndef FLVPACK_TOOLS_SERVE_CONTROL_API_H
#define FLVPACK_TOOLS_SERVE_CONTROL_API_H

#include <cstdint>
#include <string>

#include "serve/net/http_request.h"

namespace flvtool {

// What the API acts on.
class ControlTargets {
public:
    virtual ~ControlTargets() = default;
    virtual bool ClosePublication(const std::string& appName) = 0;  // false: none such
    virtual bool CloseViewer(uint64_t id) = 0;
};

struct ControlAnswer {
    int status = 404;
    std::string body;
    std::string headers;  // extra header lines, each ending in CRLF
};

// `token`: the API's ("" when it is off); `allowedAddress`: the client may
// read /streams.
ControlAnswer Control(const HttpRequest& request, bool allowedAddress, const std::string& token,
                      ControlTargets& targets);

}  // namespace flvtool

#endif
