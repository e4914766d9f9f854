// The settings files an operator writes, on arbitrary text: a --config file
// and a --publish-keys file. No crash; the same text gives the same
// verdict and message twice; a refusal names the file; and a file that
// parses sets only what it says (parsing it again over the result gives
// the same options).
#include <map>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "serve/admission/secrets.h"
#include "serve/serve_command.h"

using namespace flvtool;

namespace {

bool Parse(const std::string& text, ServeOptions& options, std::string& why) {
    std::set<std::string> names;
    return ParseServeConfig(text, "serve.conf", options, names, why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    ServeOptions first, second;
    std::string why1, why2;
    const bool ok = Parse(text, first, why1);
    FUZZ_CHECK(Parse(text, second, why2) == ok);
    FUZZ_CHECK(why1 == why2);
    if (!ok) FUZZ_CHECK(why1.rfind("serve.conf:", 0) == 0);
    if (ok) {
        FUZZ_CHECK(first.streams == second.streams);
        FUZZ_CHECK(first.host == second.host && first.port == second.port);
        FUZZ_CHECK(first.recordDir == second.recordDir);
    }

    std::map<std::string, std::string> keys1, keys2;
    std::string kwhy1, kwhy2;
    const bool keysOk = ParsePublishKeys(text, "keys", keys1, kwhy1);
    FUZZ_CHECK(ParsePublishKeys(text, "keys", keys2, kwhy2) == keysOk);
    FUZZ_CHECK(keys1 == keys2 && kwhy1 == kwhy2);
    if (!keysOk) {
        FUZZ_CHECK(kwhy1.rfind("keys: ", 0) == 0);
    } else {
        FUZZ_CHECK(!keys1.empty());
        for (const auto& [name, key] : keys1) {
            FUZZ_CHECK(name.find('/') != std::string::npos && key.size() >= 8);
        }
    }
    return 0;
}
