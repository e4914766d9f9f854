// MPEG-TS of a live stream for SRT's receivers (srt-live-transmit, FFmpeg,
// VLC, a relay), by libavformat's mpegts muxer, fed the samples of the
// stream's own FLV tags (serve/hls/flv_media.h) with their times:
//
//   H.264, HEVC   NAL units behind lengths in FLV; libavformat's
//                 mp4toannexb filter (which the muxer inserts itself)
//                 gives the start codes and the parameter sets before
//                 each IDR, from the record (new records as side data)
//   AAC           raw frames in FLV; the muxer adds the ADTS headers
//   MP3, Opus     as they are (Opus with its OpusHead)
//
// MPEG-TS as libavformat writes it carries neither AV1 nor VP9: a stream of
// them is refused with why. Times are the tags' milliseconds on the
// stream's timeline, composition offsets added for the PTS; each PES goes
// out as soon as its frame is written (no audio gathered), cut into the
// receiver's packets by `write` (SRT's 1316 bytes: seven TS packets). A
// video PES says its length when it fits the field (64 KB): a reader
// knows the frame complete at its last byte, rather than when the next
// frame's PES begins (FFmpeg leaves it out by default, which costs its
// readers a frame of delay).
#ifndef FLVPACK_TOOLS_SERVE_SRT_TS_MUXER_H
#define FLVPACK_TOOLS_SERVE_SRT_TS_MUXER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serve/hls/flv_media.h"

namespace flvtool {

// Seven TS packets of 188 bytes: what one SRT live packet carries.
constexpr int kTsPacketsPayload = 1316;

struct TsTracks {
    HlsTracks tracks;  // the video and AAC or Opus audio, as HLS reads them
    bool mp3 = false;  // audio is MP3 (HLS leaves it out; TS carries it)
    uint32_t mp3Rate = 44100;
    uint16_t mp3Channels = 2;
};

// From the whole stream header; false when it carries nothing TS takes.
bool ReadTsTracks(const uint8_t* header, size_t size, TsTracks& tracks);
// Whether the muxer carries the tracks' codecs; false with why.
bool TsCarries(const TsTracks& tracks, std::string& why);

class TsMuxer {
public:
    // `write` takes up to kTsPacketsPayload bytes at a time; false stops
    // the muxer (the receiver is gone).
    using Write = std::function<bool(const uint8_t* data, size_t size)>;
    // `videoPesLength` false: video PES without their length, as FFmpeg
    // writes them by default (to measure what its callers cost).
    explicit TsMuxer(Write write, bool videoPesLength = true);
    ~TsMuxer();
    TsMuxer(const TsMuxer&) = delete;
    TsMuxer& operator=(const TsMuxer&) = delete;

    // The program's tracks: PAT and PMT written; false with why (a codec
    // MPEG-TS does not carry here).
    bool Open(const TsTracks& tracks, std::string& error);
    // A new sequence header in mid-stream (same codecs): given to the
    // filter with the next frame of its track.
    void NewConfig(const TsTracks& tracks);
    // One frame at `ms` on the stream's timeline; false when the write
    // failed or libavformat refused it (why in `error`).
    bool Frame(const FlvSample& sample, uint32_t ms, std::string& error);
    // The end of the program (whatever is buffered written).
    void Close();

    uint64_t bytesWritten() const { return bytes_; }
    bool failed() const { return failed_; }  // a write failed: the receiver is gone

private:
    struct State;
    static int WriteOut(void* self, uint8_t* data, int size);

    Write write_;
    const bool videoPesLength_;
    std::unique_ptr<State> state_;
    uint64_t bytes_ = 0;
    bool failed_ = false;
};

}  // namespace flvtool

#endif
