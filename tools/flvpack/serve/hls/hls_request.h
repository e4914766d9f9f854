// What an HLS request asks for, from its path and query. Pure.
//
//   /[APP/]NAME.m3u8                      the stream's multivariant playlist
//   /[APP/]NAME/hls-SESSION/media.m3u8    its media playlist
//   /[APP/]NAME/hls-SESSION/init<N>.mp4   an init section
//   /[APP/]NAME/hls-SESSION/seg<MSN>.m4s  a segment
//   /[APP/]NAME/hls-SESSION/part<MSN>.<I>.m4s  a part
//
// SESSION names one run of the stream's HLS: a URI never names two
// different contents, so a cache may keep each as long as it likes.
#ifndef FLVPACK_TOOLS_SERVE_HLS_REQUEST_H
#define FLVPACK_TOOLS_SERVE_HLS_REQUEST_H

#include <cstdint>
#include <string>

namespace flvtool {

enum class HlsResource { None, Multivariant, Media, Init, Segment, Part };

struct HlsTarget {
    HlsResource resource = HlsResource::None;
    std::string stream;   // APP/NAME, or NAME
    std::string session;  // none for the multivariant playlist
    uint64_t number = 0;  // the init section's, the segment's (MSN)
    uint32_t part = 0;
};

// False when the path is no HLS resource (or a broken one).
bool ParseHlsPath(const std::string& path, HlsTarget& target);

// A media playlist's query: blocking reload (_HLS_msn, _HLS_part) and
// delta updates (_HLS_skip=YES, or v2, which skips date ranges too: there
// are none here).
struct HlsReload {
    bool bad = false;  // a number that is none, or _HLS_part without _HLS_msn
    bool blocking = false;
    uint64_t msn = 0;
    int64_t part = -1;  // none: the whole segment
    bool skip = false;
};
HlsReload ParseHlsReload(const std::string& query);

// The path of the media playlist of a stream's session, relative to its
// multivariant playlist ("NAME/hls-SESSION/media.m3u8").
std::string MediaPlaylistUri(const std::string& stream, const std::string& session);

}  // namespace flvtool

#endif
