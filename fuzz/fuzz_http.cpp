// The live server's request-head parser on arbitrary bytes: no crash, and a
// complete head is self-contained (the same head alone parses the same).
#include <string>

#include "fuzz_input.h"
#include "serve/net/http_request.h"

using namespace flvtool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    HttpLimits limits;
    limits.maxHead = 1024;
    limits.maxFields = 16;
    HttpRequest r;
    size_t length = 0;
    const HttpParse result = ParseHttpRequest(text, size, limits, r, length);
    if (result != HttpParse::Complete) {
        FUZZ_CHECK(length == 0);
        return 0;
    }
    FUZZ_CHECK(length > 0 && length <= size && length <= limits.maxHead);
    FUZZ_CHECK(!r.method.empty());
    FUZZ_CHECK(r.path == "*" || (!r.path.empty() && r.path[0] == '/'));
    FUZZ_CHECK(r.path.find('\0') == std::string::npos);
    FUZZ_CHECK(r.minorVersion == 0 || r.minorVersion == 1);
    FUZZ_CHECK(r.headers.size() <= limits.maxFields);
    HttpRequest again;
    size_t againLength = 0;
    FUZZ_CHECK(ParseHttpRequest(text, length, limits, again, againLength) == HttpParse::Complete);
    FUZZ_CHECK(againLength == length && again.path == r.path && again.headers == r.headers);
    return 0;
}
