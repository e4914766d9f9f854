// The live server's request-head parser on arbitrary bytes: no crash, and a
// complete head is self-contained (the same head alone parses the same).
// Then what HLS reads of it: the path and query of an HLS request, and
// whether it takes gzip.
#include <string>

#include "fuzz_input.h"
#include "serve/base/gzip.h"
#include "serve/hls/hls_request.h"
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

    HlsTarget target;
    if (ParseHlsPath(r.path, target)) {
        FUZZ_CHECK(target.resource != HlsResource::None && !target.stream.empty());
        FUZZ_CHECK(target.stream.find("//") == std::string::npos);
        FUZZ_CHECK((target.resource == HlsResource::Multivariant) == target.session.empty());
    }
    const HlsReload reload = ParseHlsReload(r.query);
    FUZZ_CHECK(reload.bad || reload.part < 0 || reload.blocking);
    AcceptsGzip(r.header("accept-encoding"));
    return 0;
}
