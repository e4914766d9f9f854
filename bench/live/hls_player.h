// A player of serve's HLS for the load client, as a state machine over
// bytes on one keep-alive connection (the caller owns the socket). With
// parts (Low-Latency HLS), as hls.js plays at the live edge: a blocking
// playlist request for the part after the last one it has, then that
// part, again and again. Without, as a player of plain HLS: a blocking
// request for the next segment, then the segment (the same requests a
// poller makes once per target duration).
//
// Each part or segment is checked as HTTP-FLV is: its fMP4 boxes walked,
// and every video sample named by the tail of its bytes (flv_source.h):
// the first a key frame, each the source's next frame, or a key frame
// further on when the player fell so far behind that what came next left
// the playlist (it goes on at the latest part that starts at one, as
// hls.js does; the frames skipped are counted).
//
// Paced (the reference: a web server with a playlist and a part as files,
// which cannot hold a request): the media playlist and the last part it
// lists, once every `paceMs`, the bytes not checked (they never change).
#ifndef FLVPACK_BENCH_LIVE_HLS_PLAYER_H
#define FLVPACK_BENCH_LIVE_HLS_PLAYER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "flv_source.h"
#include "stream_check.h"

namespace livebench {

class HlsPlayer {
public:
    // `playlist`: the path of the stream's multivariant playlist, read
    // first (a player's start), then its media playlist; `host`: the Host
    // header; `parts`: LL-HLS (else whole segments).
    HlsPlayer(const FlvSource& source, std::string playlist, std::string host, bool parts,
              uint32_t paceMs = 0);

    std::string FirstRequest() const;  // the multivariant playlist
    // Bytes that came; the next request, when a response is complete, goes
    // to `request`. False when the server or the stream broke (error()).
    bool Received(const uint8_t* p, size_t n, std::string& request, StreamCheck::FrameSink& sink);
    const std::string& error() const { return error_; }
    // Paced: no request is due before this many ms; then Resume's.
    uint32_t paused() const { return paused_ ? paceMs_ : 0; }
    std::string Resume();
    uint64_t frames() const { return frames_; }
    uint64_t framesSkipped() const { return skipped_; }

private:
    bool Response(const std::string& body, std::string& request, StreamCheck::FrameSink& sink);
    bool Playlist(const std::string& text, std::string& request);
    bool Media(const std::string& bytes, StreamCheck::FrameSink& sink);
    std::string Get(const std::string& path) const;
    bool Fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    const FlvSource& source_;
    const std::string playlist_, host_;
    std::string media_, dir_;  // once the multivariant playlist has named it
    const bool parts_;
    const uint32_t paceMs_;
    bool paused_ = false;
    std::string error_;
    // The response at hand.
    std::string head_, body_;
    bool inBody_ = false;
    size_t length_ = 0;
    bool wantMedia_ = false;  // the request out is for a part or segment
    // Where it is: the last part (or segment) it has, none before the first.
    bool started_ = false;
    uint64_t msn_ = 0;
    int64_t part_ = -1;
    int lastFrame_ = -1;
    uint64_t frames_ = 0, skipped_ = 0;
};

}  // namespace livebench

#endif
