// The control API's answers: who may call it, with what, and what it
// closes.
#include "serve/backend/control_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace flvtool;

namespace {

// Stands in for the server with one stream, live/cam, and one viewer, 7. It notes what was closed,
// and its false for any other target is what the 404 cases rest on.
struct Targets : ControlTargets {
    std::vector<std::string> closed;
    bool ClosePublication(const std::string& appName) override {
        // The match is exact, so the escaped live%2Fcam closes the stream only if the query was
        // unescaped before this call.
        if (appName != "live/cam") return false;
        closed.push_back("stream " + appName);
        return true;
    }
    bool CloseViewer(uint64_t id) override {
        if (id != 7) return false;
        closed.push_back("viewer " + std::to_string(id));
        return true;
    }
};

HttpRequest Request(const std::string& method, const std::string& query, const std::string& auth) {
    HttpRequest r;
    r.method = method;
    r.path = "/api/close";
    r.query = query;
    // An empty auth leaves the header out altogether, rather than sending one with no value.
    if (!auth.empty()) r.headers.emplace_back("authorization", auth);
    return r;
}

}  // namespace

TEST(ControlApi, WhoMayCallItAndWhatItCloses) {
    const std::string token = "api-token-of-24-chars!!!";
    const std::string bearer = "Bearer " + token;
    // The wrong token has the right length and differs in its last character alone, and the prefix
    // matches as far as it goes, so both need a comparison of the whole token. In the last case
    // the configured token is empty and so is the one sent: they would compare equal, yet the
    // answer must be 404 and nothing closed.
    const struct {
        const char* what;
        HttpRequest request;
        bool allowed;
        std::string token;
        int status;
        const char* closed;
    } cases[] = {
        {"a stream", Request("POST", "stream=live/cam", bearer), true, token, 200,
         "stream live/cam"},
        {"escaped", Request("POST", "stream=live%2Fcam", bearer), true, token, 200,
         "stream live/cam"},
        {"a viewer", Request("POST", "viewer=7", bearer), true, token, 200, "viewer 7"},
        {"no such stream", Request("POST", "stream=live/x", bearer), true, token, 404, ""},
        {"no such viewer", Request("POST", "viewer=8", bearer), true, token, 404, ""},
        {"not an id", Request("POST", "viewer=7x", bearer), true, token, 400, ""},
        {"neither", Request("POST", "other=1", bearer), true, token, 400, ""},
        {"no token", Request("POST", "viewer=7", ""), true, token, 401, ""},
        {"a wrong token", Request("POST", "viewer=7", "Bearer api-token-of-24-chars!!?"), true,
         token, 401, ""},
        {"a prefix of it", Request("POST", "viewer=7", "Bearer api-token"), true, token, 401, ""},
        {"basic, not bearer", Request("POST", "viewer=7", "Basic " + token), true, token, 401, ""},
        {"from elsewhere", Request("POST", "viewer=7", bearer), false, token, 403, ""},
        {"GET", Request("GET", "viewer=7", bearer), true, token, 405, ""},
        {"the API off", Request("POST", "viewer=7", "Bearer "), true, "", 404, ""},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a close in one cannot show up in the next.
        Targets targets;
        const ControlAnswer a = Control(c.request, c.allowed, c.token, targets);
        EXPECT_EQ(a.status, c.status) << c.what;
        // For a refused request the expected text is empty, which checks that the refusal came
        // before anything was closed.
        EXPECT_EQ(targets.closed.empty() ? "" : targets.closed[0], c.closed) << c.what;
        // HTTP wants a 401 to name the scheme to use, so the challenge is part of the answer.
        if (c.status == 401) {
            EXPECT_EQ(a.headers, "WWW-Authenticate: Bearer\r\n") << c.what;
        }
    }
}
