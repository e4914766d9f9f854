/*
 * Turns the stream id an SRT caller sends into a mode, a resource, a query and a user, or into a
 * rejection code with the reason in words. ParseSrtStreamId tells the two accepted forms apart by
 * their prefix; both then share ReadMode and TakeResource, and refusals go through Fail. SrtIngest
 * parses the same id twice, in the handshake and again on the caller's thread, so the result must
 * depend on the id alone.
 */
#include "serve/srt/srt_stream_id.h"

#include <utility>
#include <vector>

namespace flvtool {
namespace {

constexpr size_t kMaxStreamId = 512;  // libsrt's own limit for SRTO_STREAMID

// Returns false whatever it is given, so that a refusal is one return statement in the parser.
bool Fail(int& code, std::string& why, int c, std::string w) {
    code = c;
    why = std::move(w);
    return false;
}

// Splits the resource at '?': the name, and the query as it came.
void TakeResource(const std::string& value, SrtStreamId& out) {
    // Only the first '?' splits: "live/cam?key=a" gives "live/cam" and "key=a". Without one, q is
    // npos and substr takes the whole value.
    const size_t q = value.find('?');
    out.resource = value.substr(0, q);
    out.query = q == std::string::npos ? "" : value.substr(q + 1);
}

bool ReadMode(const std::string& m, SrtStreamId& out, int& code, std::string& why) {
    if (m == "publish") {
        out.mode = SrtStreamId::Mode::Publish;
    } else if (m == "request" || m == "read" || m == "play") {
        out.mode = SrtStreamId::Mode::Request;
    } else {
        return Fail(code, why, srt_reject::kBadMode,
                    "mode \"" + m + "\" is not taken here (publish or request)");
    }
    return true;
}

}  // namespace

bool ParseSrtStreamId(const std::string& id, SrtStreamId& out, int& code, std::string& why) {
    // Clears what an earlier parse left; after a refusal `out` may be half filled.
    out = SrtStreamId{};
    if (id.empty()) {
        return Fail(code, why, srt_reject::kBadRequest,
                    "no stream id: say which stream, as #!::r=APP/NAME,m=publish");
    }
    if (id.size() > kMaxStreamId) {
        return Fail(code, why, srt_reject::kBadRequest, "the stream id is too long");
    }
    static const std::string kAccessControl = "#!::";
    if (id.compare(0, kAccessControl.size(), kAccessControl) == 0) {
        std::string session;
        bool haveResource = false;
        size_t at = kAccessControl.size();
        // `at` may equal the size, after a bare prefix or a trailing comma: the pair is then empty
        // and `at` steps past the end, which ends the loop.
        while (at <= id.size()) {
            size_t end = id.find(',', at);
            if (end == std::string::npos) end = id.size();
            const std::string pair = id.substr(at, end - at);
            at = end + 1;
            if (pair.empty()) continue;
            const size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                return Fail(code, why, srt_reject::kBadRequest,
                            "a stream id field without a value: \"" + pair + "\"");
            }
            // The first '=' splits, so "r=live/cam?key=a" keeps its query whole in the value. A
            // repeated key overwrites the earlier one.
            const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
            if (key == "r") {
                TakeResource(value, out);
                haveResource = true;
            } else if (key == "m") {
                if (!ReadMode(value, out, code, why)) return false;
            } else if (key == "s") {
                // Held until the loop ends, since an r= further on would overwrite the query.
                session = value;
            } else if (key == "u") {
                out.user = value;
            } else if (key == "t") {
                if (value != "stream") {
                    return Fail(code, why, srt_reject::kNotSupportedMedia,
                                "type \"" + value + "\": live streams only (t=stream)");
                }
            } else if (key != "h") {
                return Fail(code, why, srt_reject::kBadRequest,
                            "unknown stream id key \"" + key + "\"");
            }
        }
        if (!haveResource || out.resource.empty()) {
            return Fail(code, why, srt_reject::kBadRequest, "no resource: r=APP/NAME");
        }
        // (No m=: a request, as SRT defines.)
        if (!session.empty() && out.query.find("key=") == std::string::npos) {
            // With s=abc, an empty query becomes "key=abc" and "a=1" becomes "a=1&key=abc".
            out.query = out.query.empty() ? "key=" + session : out.query + "&key=" + session;
        }
    } else {
        const size_t colon = id.find(':');
        if (colon == std::string::npos) {
            return Fail(code, why, srt_reject::kBadRequest,
                        "a stream id of neither form: #!::r=APP/NAME,m=publish or "
                        "publish:APP/NAME");
        }
        // The mode is read first, so a bad mode is the reason given even when the name is empty
        // too.
        if (!ReadMode(id.substr(0, colon), out, code, why)) return false;
        TakeResource(id.substr(colon + 1), out);
        if (out.resource.empty()) {
            return Fail(code, why, srt_reject::kBadRequest, "no stream name after the mode");
        }
    }
    return true;
}

}  // namespace flvtool
