/*
 * Turns a HookEvent into the JSON body of a hook, its fields chosen by the recorded and ended
 * flags.
 */
#include "serve/backend/hook_event.h"

#include <nlohmann/json.hpp>

namespace flvtool {

std::string HookBody(const HookEvent& e) {
    nlohmann::ordered_json j;
    j["event"] = e.event;
    j["app"] = e.app;
    j["name"] = e.name;
    if (!e.recorded) {
        j["query"] = e.query;
        j["client"] = e.client;
        j["protocol"] = e.protocol;
    }
    j["id"] = e.id;
    j["time"] = e.time;
    if (!e.videoCodec.empty()) j["video"] = e.videoCodec;
    if (!e.audioCodec.empty()) j["audio"] = e.audioCodec;
    if (e.recorded) {
        j["path"] = e.path;
        j["start"] = e.start;
        j["duration"] = e.duration;
        j["bytes"] = e.bytes;
    }
    if (e.ended) {
        j["bytes"] = e.bytes;
        j["seconds"] = e.seconds;
        j["framesDropped"] = e.framesDropped;
    }
    // One line without indentation. Invalid UTF-8, which a client's query may contain, is
    // replaced; the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace flvtool
