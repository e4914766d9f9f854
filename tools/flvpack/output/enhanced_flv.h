// FLV for the codecs the library does not pack (HEVC, AV1, VP9 video, Opus
// audio), written as enhanced RTMP defines its tags, and the AAC or MP3
// that goes with them written the same way the library writes it:
//
//   video   80|FrameType<<4|PacketType, FourCC, [CompositionTime SI24: HEVC's
//           CodedFrames], then the configuration record (SequenceStart) or
//           the frame (CodedFrames, CodedFramesX)
//   Opus    90|PacketType, "Opus", then the OpusHead (SequenceStart) or one
//           packet (CodedFrames)
//   AAC     the track's flags, AACPacketType 1, the raw frame; MP3: the
//           flags, the frame
//
// The stream header is the file header, onMetaData (videocodecid and, for
// Opus, audiocodecid the FourCC as a number, as FFmpeg writes them), then
// the sequence start of each track.
#ifndef FLVPACK_TOOLS_OUTPUT_ENHANCED_FLV_H
#define FLVPACK_TOOLS_OUTPUT_ENHANCED_FLV_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "input/packet_source.h"

namespace flvtool {

// Whether a stream with these tracks is written here rather than by the
// library.
bool NeedsEnhancedFlv(const VideoTrack* video, const AudioTrack* audio);

// The whole stream header (TypeFlags for the tracks given).
std::vector<uint8_t> EnhancedStreamHeader(const VideoTrack* video, const AudioTrack* audio);

// One tag with its PreviousTagSize, into `out` (resized to it).
void EnhancedVideoTag(std::vector<uint8_t>& out, uint32_t ms, VideoCodec codec, bool keyFrame,
                      int32_t compositionTime, const uint8_t* frame, size_t size);
void VideoSequenceStartTag(std::vector<uint8_t>& out, uint32_t ms, const VideoTrack& video);
void AudioTag(std::vector<uint8_t>& out, uint32_t ms, const AudioTrack& audio, const uint8_t* frame,
              size_t size);
void AudioSequenceStartTag(std::vector<uint8_t>& out, uint32_t ms, const AudioTrack& audio);

// The most that a frame of `size` bytes adds to make its tag.
constexpr size_t kEnhancedTagOverhead = 11 + 1 + 4 + 3 + 4;

}  // namespace flvtool

#endif
