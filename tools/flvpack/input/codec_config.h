// The codecs that FLV carries beyond H.264, AAC and MP3 (enhanced RTMP's
// FourCCs), and what the command reads from their configuration records:
// the picture size and the RFC 6381 name that an HLS playlist's CODECS
// gives a player.
//
//   HEVCDecoderConfigurationRecord (hvcC, ISO/IEC 14496-15 8.3.3): fixed
//     fields (profile, tier, level...), then arrays of VPS/SPS/PPS NAL
//     units; the size is in the SPS.
//   AV1CodecConfigurationRecord (av1C): 4 bytes (profile, level, tier,
//     bit depth), then the sequence header OBU; the size is in it.
//   VPCodecConfigurationRecord (vpcC, with its FullBox version and flags,
//     as FFmpeg's FLV muxer sends it): profile, level, bit depth, colour;
//     the size is in each key frame's uncompressed header.
//   OpusHead (RFC 7845 5.1): "OpusHead", version, channels, pre-skip,
//     input rate, gain, mapping family (little-endian fields).
#ifndef FLVPACK_TOOLS_INPUT_CODEC_CONFIG_H
#define FLVPACK_TOOLS_INPUT_CODEC_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flvtool {

enum class VideoCodec : uint8_t { H264, Hevc, Av1, Vp9 };
// Legacy: FLV's own SoundFormat (AAC, MP3), which the track's flags name.
enum class AudioFormat : uint8_t { Legacy, Opus };

// "avc1", "hvc1", "av01", "vp09": enhanced RTMP's FourCC, and the sample
// entry's type in MP4.
const char* FourCc(VideoCodec codec);
// The FourCC at `p` (4 bytes); false for one not carried here.
bool VideoCodecOfFourCc(const uint8_t* p, VideoCodec& codec);
// Its name for people: "H.264", "H.265/HEVC", "AV1", "VP9"; and FFmpeg's
// ("h264", "hevc", "av1", "vp9"), which /streams and the hooks give.
const char* CodecName(VideoCodec codec);
const char* CodecId(VideoCodec codec);
// As a 32-bit number (onMetaData's videocodecid for enhanced codecs).
uint32_t FourCcNumber(const char* fourCc);

struct VideoConfigInfo {
    uint32_t width = 0, height = 0;  // 0: not in the record (VP9)
    std::string codecs;              // "hvc1.1.6.L93.B0", "av01.0.04M.08", "vp09.00.20.08"
};
// Reads an HEVC, AV1 or VP9 configuration record; false when it is
// malformed (or holds no SPS, or no sequence header).
bool ReadVideoConfig(VideoCodec codec, const uint8_t* record, size_t size, VideoConfigInfo& info);

// An HEVCDecoderConfigurationRecord made from the VPS, SPS and PPS of a
// stream in Annex B (MPEG-TS, a raw stream), which carries none: the
// profile, tier and level, chroma format and bit depths from the SPS, NAL
// units behind 4-byte lengths. NAL units without start codes; empty when
// the SPS cannot be read.
std::vector<uint8_t> HevcRecord(const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                                const std::vector<uint8_t>& pps);
constexpr unsigned kHevcNalVps = 32;
constexpr unsigned kHevcNalSps = 33;
constexpr unsigned kHevcNalPps = 34;
// An HEVC NAL unit's type (the 6 bits after the forbidden bit).
inline unsigned HevcNalType(const uint8_t* nal) { return (nal[0] >> 1) & 0x3Fu; }

// The picture size of a VP9 key frame (its uncompressed header); false
// for an inter frame or a frame cut short.
bool Vp9FrameSize(const uint8_t* frame, size_t size, uint32_t& width, uint32_t& height);

// A VPCodecConfigurationRecord (with its version and flags) for VP9 that
// comes without one (Matroska, WebM): what the container's fields say.
struct Vp9Fields {
    uint8_t profile = 0, level = 0, bitDepth = 8;
    uint8_t chromaSubsampling = 1;  // 0 4:2:0 vertical, 1 4:2:0 colocated, 2 4:2:2, 3 4:4:4
    bool fullRange = false;
    uint8_t primaries = 2, transfer = 2, matrix = 2;  // 2: unspecified
};
std::vector<uint8_t> Vp9Record(const Vp9Fields& fields);
// The lowest VP9 level whose largest picture holds this one (a level the
// container does not give).
uint8_t Vp9LevelFor(uint32_t width, uint32_t height);

struct OpusConfig {
    uint8_t channels = 0;
    uint16_t preSkip = 0;
    uint32_t inputRate = 0;
    int16_t gain = 0;
    uint8_t mappingFamily = 0;
    std::vector<uint8_t> mapping;  // stream count, coupled count, channel mapping
};
bool ReadOpusHead(const uint8_t* head, size_t size, OpusConfig& config);
// An OpusHead of mapping family 0 (mono or stereo), for Opus that comes
// without one.
std::vector<uint8_t> OpusHeadFor(uint8_t channels, uint16_t preSkip, uint32_t inputRate);

// How long an Opus packet lasts, in 48 kHz samples, from its TOC byte
// (RFC 6716 3.1: the frame size its configuration gives, times the frames
// it holds); 0 for an empty packet.
uint32_t OpusPacketSamples(const uint8_t* packet, size_t size);

}  // namespace flvtool

#endif
