/*
 * Answers the control API's one endpoint. Control checks path, address, token and method in that
 * order, reads the target from the query, calls ClosePublication or CloseViewer and turns the
 * returned bool into 200 or 404. No target is called before all four checks pass, and nothing is
 * kept between requests.
 */
#include "serve/backend/control_api.h"

#include <openssl/crypto.h>

namespace flvtool {
namespace {

// The value of `key=` in a query, percent-decoded (APP%2FNAME as well as
// APP/NAME); false when it is not there or does not decode.
bool QueryValue(const std::string& query, const std::string& key, std::string& out) {
    size_t at = 0;
    // `at` may equal the size (an empty query) but not pass it, where compare would throw.
    while (at <= query.size()) {
        const size_t end = std::min(query.find('&', at), query.size());
        // Comparing with the '=' keeps "viewers=" from matching "viewer". In "a=1&viewer=42", at
        // is 4 and end 13, so the value starts at 11 and has 13-4-6-1 = 2 characters.
        if (query.compare(at, key.size() + 1, key + "=") == 0) {
            return PercentDecode(query.substr(at + key.size() + 1, end - at - key.size() - 1), out);
        }
        at = end + 1;
    }
    return false;
}

bool TokenMatches(const HttpRequest& request, const std::string& token) {
    const std::string* auth = request.header("authorization");
    static const std::string kBearer = "Bearer ";
    if (auth == nullptr || auth->compare(0, kBearer.size(), kBearer) != 0) return false;
    const std::string given = auth->substr(kBearer.size());
    // Constant time: how long a wrong token took must not tell how much of
    // it was right.
    return given.size() == token.size() &&
           CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

ControlAnswer Answer(int status, std::string body, std::string headers = "") {
    ControlAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

}  // namespace

ControlAnswer Control(const HttpRequest& request, bool allowedAddress, const std::string& token,
                      ControlTargets& targets) {
    if (token.empty() || request.path != "/api/close") return Answer(404, "no such page\n");
    if (!allowedAddress)
        return Answer(403, "the control API is for this machine and --stats-allow only\n");
    if (!TokenMatches(request, token)) {
        return Answer(401, "a token is needed: Authorization: Bearer TOKEN\n",
                      "WWW-Authenticate: Bearer\r\n");
    }
    if (request.method != "POST") return Answer(405, "POST only\n", "Allow: POST\r\n");
    std::string value;
    // With both names given, stream wins and viewer is not read.
    if (QueryValue(request.query, "stream", value)) {
        return targets.ClosePublication(value) ? Answer(200, "closed\n")
                                               : Answer(404, "no such publication\n");
    }
    if (QueryValue(request.query, "viewer", value)) {
        uint64_t id = 0;
        // 19 digits at most, since even nineteen nines fit in a uint64_t, so id cannot overflow.
        // One bad character makes digits false for good: "12a" gets 400.
        bool digits = !value.empty() && value.size() <= 19;
        for (char c : value) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) id = id * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!digits) return Answer(400, "viewer=ID, the id /streams shows\n");
        return targets.CloseViewer(id) ? Answer(200, "closed\n") : Answer(404, "no such viewer\n");
    }
    return Answer(400, "name one: ?stream=APP/NAME or ?viewer=ID\n");
}

}  // namespace flvtool
