// Fragmented MP4 (ISO BMFF, the CMAF form HLS plays) from a stream's
// samples: one init section that describes the tracks, then fragments of
// samples, each a moof and its mdat.
//
//   init section  ftyp, moov: mvhd, a trak per track (tkhd, mdia: mdhd,
//                 hdlr, minf: vmhd or smhd, dinf, stbl with the one sample
//                 entry, avc1+avcC, hvc1+hvcC, av01+av1C or vp09+vpcC for
//                 the video, mp4a+esds or Opus+dOps for the audio, and
//                 empty sample tables),
//                 mvex: a trex per track
//   fragment      moof: mfhd (its sequence number), a traf per track that
//                 has samples (tfhd with default-base-is-moof, tfdt, trun
//                 with each sample's duration, size, flags and composition
//                 offset), then mdat: the video samples, then the audio
//
// A sample's bytes are the FLV tag's body as it stands: AVC and HEVC NAL
// units behind the lengths their record gives, AV1's OBUs, VP9 frames, raw
// AAC frames, Opus packets. Pure: no I/O.
#ifndef FLVPACK_TOOLS_SERVE_HLS_FMP4_WRITER_H
#define FLVPACK_TOOLS_SERVE_HLS_FMP4_WRITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/codec_config.h"

namespace flvtool {

constexpr uint32_t kFmp4VideoTrack = 1;
constexpr uint32_t kFmp4AudioTrack = 2;
constexpr uint32_t kFmp4VideoTimescale = 90000;  // the FLV millisecond times exactly

struct Fmp4Video {
    VideoCodec codec = VideoCodec::H264;
    // The codec's configuration record, the contents of avcC, hvcC, av1C
    // or vpcC (VP9's with its FullBox version and flags, as FLV has it).
    std::vector<uint8_t> config;
    uint32_t width = 0, height = 0;
};

struct Fmp4Audio {
    AudioFormat codec = AudioFormat::Legacy;  // Legacy: AAC
    // AAC's AudioSpecificConfig; Opus's OpusHead (written as dOps).
    std::vector<uint8_t> config;
    uint32_t sampleRate = 0;  // the track's timescale (Opus: 48000)
    uint16_t channels = 0;
};

// Null for a track the stream does not have.
std::vector<uint8_t> WriteInitSection(const Fmp4Video* video, const Fmp4Audio* audio);

struct Fmp4Sample {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t duration = 0;    // in the track's timescale
    int32_t composition = 0;  // presentation less decoding time, the same
    bool sync = false;        // decodable on its own (an IDR, any AAC frame)
};

struct Fmp4Run {
    uint32_t track = 0;
    uint64_t decodeTime = 0;  // of the first sample, in the track's timescale
    const Fmp4Sample* samples = nullptr;
    size_t count = 0;
};

// One moof+mdat; runs without samples are left out.
std::vector<uint8_t> WriteFragment(uint32_t sequence, const Fmp4Run* runs, size_t count);

}  // namespace flvtool

#endif
