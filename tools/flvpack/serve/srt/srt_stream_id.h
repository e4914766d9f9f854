// What an SRT caller asks for, from the stream id it sends in its
// handshake (SRTO_STREAMID). Two forms:
//
//   #!::r=APP/NAME,m=publish,s=KEY,u=USER   SRT's access-control syntax
//        (keys r resource, m mode: request (the default), publish,
//        bidirectional; s session, u user, h host, t type: stream), the one
//        hardware encoders speak
//   publish:APP/NAME   request:APP/NAME     the short form MediaMTX and SRS
//        take too (read:, play: for request)
//
// The resource may carry a query as an RTMP name does (APP/NAME?key=KEY);
// s=KEY is the stream key when the query has none. A caller whose id does
// not parse is refused with the reason and one of SRT's rejection codes
// (the 1400s of access_control.h: the caller's srt_getrejectreason), never
// a silent close. Pure: no libsrt.
#ifndef FLVPACK_TOOLS_SERVE_SRT_SRT_STREAM_ID_H
#define FLVPACK_TOOLS_SERVE_SRT_SRT_STREAM_ID_H

#include <string>

namespace flvtool {

// SRT's rejection codes for the application (SRT_REJX_*), as libsrt's
// access_control.h numbers them.
namespace srt_reject {
constexpr int kBadRequest = 1400;
constexpr int kUnauthorized = 1401;
constexpr int kOverload = 1402;
constexpr int kForbidden = 1403;
constexpr int kNotFound = 1404;
constexpr int kBadMode = 1405;
constexpr int kConflict = 1409;
constexpr int kNotSupportedMedia = 1415;
}  // namespace srt_reject

struct SrtStreamId {
    enum class Mode { Publish, Request };
    Mode mode = Mode::Request;
    std::string resource;  // APP/NAME (or NAME), without the query
    std::string query;     // after '?' in the resource; "key=..." from s= when it has none
    std::string user;      // u=, for the log
};

// False, with the rejection code and why (for the log and the caller),
// when `id` names no stream this server can take.
bool ParseSrtStreamId(const std::string& id, SrtStreamId& out, int& code, std::string& why);

}  // namespace flvtool

#endif
