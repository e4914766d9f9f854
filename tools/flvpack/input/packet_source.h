// What the muxer reads from every kind of input: the tracks it has, then
// packets in decoding order.
#ifndef FLVPACK_TOOLS_INPUT_PACKET_SOURCE_H
#define FLVPACK_TOOLS_INPUT_PACKET_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/codec_config.h"
#include "input/h264.h"

namespace flvtool {

// One frame, valid until the source's next call. Times are the host's, in
// 100 ns units, on the source's own timeline.
struct MediaPacket {
    bool video = false;
    bool keyFrame = false;
    // H.264: Annex B with a 4-byte start code before every NAL unit, in a
    // writable buffer (the library rewrites the start codes in place).
    // Other video: the frame as FLV and MP4 carry it (HEVC's NAL units
    // behind the lengths its record gives, AV1's OBUs with their sizes, a
    // VP9 frame or superframe). Audio: what an FLV audio tag carries after
    // its flags; for Opus, one Opus packet.
    uint8_t* data = nullptr;
    size_t size = 0;
    int64_t dts = 0;
    int64_t pts = 0;       // video: presentation time (B-frames); audio: dts
    int64_t duration = 0;  // how long the frame lasts; 0 when unknown
    // SPS and PPS NAL units carried in the frame (inside `data`).
    std::vector<NalUnit> parameterSets;
};

struct VideoTrack {
    VideoCodec codec = VideoCodec::H264;
    std::vector<uint8_t> sps, pps;  // H.264: the first of each, no start codes
    // Other codecs: the configuration record (input/codec_config.h).
    std::vector<uint8_t> config;
    uint32_t width = 0, height = 0;
    double bitsPerSecond = 0;  // 0: unknown
};

struct AudioTrack {
    AudioFormat codec = AudioFormat::Legacy;
    uint8_t flags = 0;                    // legacy: first body byte of every audio tag
    std::vector<uint8_t> sequenceHeader;  // AAC: AF 00 + AudioSpecificConfig
    std::vector<uint8_t> config;          // Opus: its OpusHead
};

class PacketSource {
public:
    virtual ~PacketSource() = default;
    virtual const VideoTrack* video() const = 0;  // null: no video taken from here
    virtual const AudioTrack* audio() const = 0;
    // A network source: it runs until it ends or is stopped.
    virtual bool live() const { return false; }
    enum class Result { Packet, End, Error };
    virtual Result Next(MediaPacket& out, std::string& error) = 0;
    // Stops taking one of the tracks (when another input gives it).
    virtual void DropVideo() = 0;
    virtual void DropAudio() = 0;
    // The video's data rate measured over the whole input, once it has
    // ended (elementary streams: they state none up front); 0 when unknown.
    virtual double MeasuredVideoBitsPerSecond() const { return 0; }
    // Elementary video without a frame rate of its own, muxed at a guessed
    // one: how many frames it gave.
    virtual bool frameRateGuessed() const { return false; }
    virtual uint64_t framesGiven() const { return 0; }
    // What the source skipped or guessed, for standard error.
    std::vector<std::string> warnings;
};

}  // namespace flvtool

#endif
