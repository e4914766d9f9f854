// What HLS needs from a live stream's FLV: the tracks' configurations
// from the stream header and from a sequence header in mid-stream, and
// each media tag as a sample: its bytes inside the tag, its composition
// time, whether it is a key frame.
//
//   video tag body   FrameType(4 bits) CodecID(4) = 7 AVC, AVCPacketType
//                    (0 sequence header, 1 NAL units), CompositionTime SI24,
//                    then the AVCDecoderConfigurationRecord or the NAL units
//   audio tag body   SoundFormat(4 bits) rate, size, type; for AAC (10)
//                    AACPacketType (0 AudioSpecificConfig, 1 a raw frame)
//
// fMP4 here carries AVC and AAC. MP3 in MP4 is not played by the browsers'
// MSE: such a stream's HLS is its video alone.
#ifndef FLVPACK_TOOLS_SERVE_HLS_FLV_MEDIA_H
#define FLVPACK_TOOLS_SERVE_HLS_FLV_MEDIA_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "serve/hls/fmp4_writer.h"

namespace flvtool {

struct HlsTracks {
    std::optional<Fmp4Video> video;
    std::optional<Fmp4Audio> audio;
    bool audioLeftOut = false;  // audio HLS does not carry (MP3)
    // RFC 6381 names for the multivariant playlist: "avc1.64001f",
    // "mp4a.40.2".
    std::string videoCodec, audioCodec;
};

// From the whole stream header (file header, onMetaData, sequence
// headers); false when it is broken or carries neither AVC nor AAC.
bool ReadHlsTracks(const uint8_t* header, size_t size, HlsTracks& tracks);

// A mid-stream sequence header tag: the track it changes, updated. False
// for any other tag, or a broken one.
bool ReadSequenceHeader(const uint8_t* tag, size_t size, HlsTracks& tracks);

struct FlvSample {
    bool video = false;
    bool keyFrame = false;
    int32_t compositionMs = 0;      // video: presentation less decoding time
    const uint8_t* data = nullptr;  // inside the tag
    uint32_t size = 0;
};

// A video tag of AVC NAL units or an audio tag of a raw AAC frame; false
// for anything else (sequence headers, MP3, a broken tag).
bool ReadFlvSample(const uint8_t* tag, size_t size, FlvSample& sample);

// An audio tag of an MP3 frame (SoundFormat 2: the frame after the first
// byte), for the containers that carry MP3; false for anything else.
bool ReadMp3Frame(const uint8_t* tag, size_t size, FlvSample& sample);

}  // namespace flvtool

#endif
