// The playlists of a stream's HLS, as text, from its segmenter:
//
//   multivariant   one variant: BANDWIDTH, CODECS, RESOLUTION, the media
//                  playlist's URI
//   media          RFC 8216bis: with parts, Low-Latency HLS (PART-INF,
//                  SERVER-CONTROL with blocking reload and delta updates,
//                  the parts of the last three target durations, one
//                  PRELOAD-HINT); without, plain live HLS
//
// The URIs are relative to the media playlist: init<N>.mp4, seg<MSN>.m4s,
// part<MSN>.<INDEX>.m4s (FFmpeg's HLS reader takes known extensions only),
// each followed by `query` (what a signed stream's URIs carry). Pure.
#ifndef FLVPACK_TOOLS_SERVE_HLS_PLAYLIST_H
#define FLVPACK_TOOLS_SERVE_HLS_PLAYLIST_H

#include <string>

#include "serve/hls/hls_segmenter.h"

namespace flvtool {

// A delta update (_HLS_skip=YES): the segments before the skip boundary
// are left out, counted in EXT-X-SKIP.
std::string MediaPlaylist(const HlsSegmenter& hls, const std::string& query, bool skip);
std::string MultivariantPlaylist(const HlsSegmenter& hls, const std::string& mediaUri);

// How far behind the live edge LL-HLS players keep (PART-HOLD-BACK), and
// from how far back a delta update may skip (CAN-SKIP-UNTIL), in ms.
uint32_t PartHoldBackMs(const HlsSegmenter& hls);
uint32_t CanSkipUntilMs(const HlsSegmenter& hls);

}  // namespace flvtool

#endif
