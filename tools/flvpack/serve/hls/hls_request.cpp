/*
 * Turns the paths and queries of HLS requests into plain values, and builds the relative URI that
 * leads from a stream's multivariant playlist to its media playlist. ParseHlsPath splits the path
 * at its slashes, settles the multivariant form first, then wants an "hls-" directory before the
 * file name and reads the numbers out of that name. ParseHlsReload goes through the query pair by
 * pair and gathers errors in a flag instead of stopping. Neither keeps state between calls.
 */
#include "serve/hls/hls_request.h"

#include <cstdlib>
#include <vector>

namespace flvtool {
namespace {

// The size must exceed `n`, so a name that is the suffix alone does not match.
bool EndsWith(const std::string& s, const char* suffix, size_t n) {
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// A decimal number of at most 18 digits, nothing else.
bool Number(const std::string& text, uint64_t& value) {
    // 18 digits stay below 10^18, so the sum below cannot overflow 64 bits.
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// Empty pieces are kept ("a//b" gives "a", "", "b"), and an empty string gives one empty piece, so
// the result has at least one element.
std::vector<std::string> Split(const std::string& s, char by) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        const size_t end = s.find(by, at);
        parts.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return parts;
        at = end + 1;
    }
}

}  // namespace

// On false, `stream` and `session` may already be filled in, but `resource` is still None.
bool ParseHlsPath(const std::string& path, HlsTarget& target) {
    target = HlsTarget{};
    if (path.size() < 2 || path[0] != '/') return false;
    const std::vector<std::string> parts = Split(path.substr(1), '/');
    for (const std::string& p : parts) {
        if (p.empty()) return false;
    }
    if (parts.size() <= 2 && EndsWith(parts.back(), ".m3u8", 5) &&
        (parts.size() == 1 || parts[1].rfind("hls-", 0) != 0)) {
        target.resource = HlsResource::Multivariant;
        // The 6 is the leading slash and ".m3u8": "/live/cam.m3u8" gives "live/cam".
        target.stream = path.substr(1, path.size() - 6);
        return true;
    }
    if (parts.size() < 3 || parts.size() > 4) return false;
    const std::string& session = parts[parts.size() - 2];
    if (session.size() <= 4 || session.rfind("hls-", 0) != 0) return false;
    target.stream = parts[0] + (parts.size() == 4 ? "/" + parts[1] : "");
    target.session = session.substr(4);
    const std::string& file = parts.back();
    if (file == "media.m3u8") {
        target.resource = HlsResource::Media;
        return true;
    }
    uint64_t n = 0;
    if (file.rfind("init", 0) == 0 && EndsWith(file, ".mp4", 4)) {
        // "init12.mp4" leaves "12"; "init.mp4" leaves nothing, which Number refuses.
        if (!Number(file.substr(4, file.size() - 8), n) || n > UINT32_MAX) return false;
        target.resource = HlsResource::Init;
        target.number = n;
        return true;
    }
    if (file.rfind("seg", 0) == 0 && EndsWith(file, ".m4s", 4)) {
        if (!Number(file.substr(3, file.size() - 7), n)) return false;
        target.resource = HlsResource::Segment;
        target.number = n;
        return true;
    }
    if (file.rfind("part", 0) == 0 && EndsWith(file, ".m4s", 4)) {
        // "part7.2.m4s" leaves "7.2": segment 7, part 2. A second dot fails in Number.
        const std::string inner = file.substr(4, file.size() - 8);
        const size_t dot = inner.find('.');
        uint64_t part = 0;
        if (dot == std::string::npos || !Number(inner.substr(0, dot), n) ||
            !Number(inner.substr(dot + 1), part) || part > UINT32_MAX) {
            return false;
        }
        target.resource = HlsResource::Part;
        target.number = n;
        target.part = static_cast<uint32_t>(part);
        return true;
    }
    return false;
}

HlsReload ParseHlsReload(const std::string& query) {
    HlsReload reload;
    bool havePart = false;
    uint64_t part = 0;
    for (const std::string& pair : Split(query, '&')) {
        const size_t eq = pair.find('=');
        const std::string key = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (key == "_HLS_msn") {
            reload.blocking = true;
            // A repeated key overwrites the value, but an earlier error stays.
            reload.bad |= !Number(value, reload.msn);
        } else if (key == "_HLS_part") {
            havePart = true;
            reload.bad |= !Number(value, part) || part > UINT32_MAX;
        } else if (key == "_HLS_skip") {
            reload.skip = value == "YES" || value == "v2";
        }
    }
    // Checked after the loop, as _HLS_part may come before _HLS_msn.
    if (havePart) {
        if (!reload.blocking) reload.bad = true;
        reload.part = static_cast<int64_t>(part);
    }
    return reload;
}

std::string MediaPlaylistUri(const std::string& stream, const std::string& session) {
    // The application is left out because the URI resolves against the multivariant playlist's own
    // directory.
    const size_t slash = stream.rfind('/');
    const std::string name = slash == std::string::npos ? stream : stream.substr(slash + 1);
    return name + "/hls-" + session + "/media.m3u8";
}

}  // namespace flvtool
