/*
 * Compresses a text with a single zlib call and decides from a request header whether the client
 * takes the result.
 */
#include "serve/base/gzip.h"

#include <strings.h>
#include <zlib.h>

#include <cstdlib>

namespace flvtool {

std::string Gzip(const std::string& text) {
    z_stream z{};
    // 15 window bits, and 16 for the gzip wrapper; level 6, zlib's default:
    // a playlist is a few kilobytes.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    // deflateBound gives the most the output can need, so one call with Z_FINISH can end the
    // stream; the string is cut to its real size afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return done == Z_STREAM_END ? out : "";
}

// The first item that names gzip or * decides, and later ones are not read. For "br, gzip;q=0" br
// is passed over, then q reads as 0 and the answer is false; without a q, gzip is taken. A missing
// header refuses.
bool AcceptsGzip(const std::string* acceptEncoding) {
    if (acceptEncoding == nullptr) return false;
    const std::string& v = *acceptEncoding;
    size_t at = 0;
    while (at < v.size()) {
        size_t end = v.find(',', at);
        if (end == std::string::npos) end = v.size();
        std::string item = v.substr(at, end - at);
        at = end + 1;
        const size_t semi = item.find(';');
        std::string coding = item.substr(0, semi);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
            coding.erase(0, 1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.pop_back();
        if (strcasecmp(coding.c_str(), "gzip") != 0 && coding != "*") continue;
        if (semi == std::string::npos) return true;
        const size_t q = item.find("q=", semi);
        return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    return false;
}

}  // namespace flvtool
