// What serve asks a web backend and tells it: one JSON object per event,
// POSTed to the URL the operator gave for its kind (--on-publish, --on-play,
// --on-unpublish, --on-stop). A backend decides a publish or a play by its
// answer's status, and is told when one ended:
//
//   {"event": "play", "app": "live", "name": "cam", "query": "token=...",
//    "client": "203.0.113.7:50312", "protocol": "https",
//    "id": "5f0c...", "time": 1798243200}
//
// `query` is the client's query string as it sent it (after '?'), so that
// the backend can check tokens of its own; `id` is unique per event (for
// a backend that must not act twice on a retried notification); `time` is
// when the event happened, in Unix seconds. A viewer's end ("stop") adds
// what it was sent: "bytes", "seconds" and "framesDropped". A recorded file
// that is complete ("record") has no client: its "path", "start" (Unix
// seconds), "duration" (seconds) and "bytes". The end of a publication and
// a recording name the stream's codecs ("video": "hevc", "audio": "opus",
// FFmpeg's names; left out for a track the stream does not have).
#ifndef FLVPACK_TOOLS_SERVE_HOOK_EVENT_H
#define FLVPACK_TOOLS_SERVE_HOOK_EVENT_H

#include <cstdint>
#include <string>

namespace flvtool {

struct HookEvent {
    std::string event;  // "publish", "play", "unpublish", "stop", "record"
    std::string app, name, query;
    std::string client;    // ADDRESS:PORT ([ADDRESS]:PORT for IPv6)
    std::string protocol;  // rtmp, rtmps, http, https, ws, wss
    std::string id;
    int64_t time = 0;
    std::string videoCodec, audioCodec;  // "unpublish" and "record"; empty: not said
    // "stop" only.
    bool ended = false;
    uint64_t bytes = 0, framesDropped = 0;
    double seconds = 0;
    // "record" only.
    bool recorded = false;
    std::string path;
    int64_t start = 0;
    double duration = 0;
};

// The event's JSON (UTF-8; what is not UTF-8 in a client's query is
// replaced, never passed through as bytes a JSON parser refuses).
std::string HookBody(const HookEvent& e);

}  // namespace flvtool

#endif
