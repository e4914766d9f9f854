// FLV framing as a host sees it: the pieces of the library's stream header,
// found by walking the tags, and the tag fields a host rewrites (the time
// of a tag it sends again later, the file header's track flags).
//
//   file header   "FLV" 01 TypeFlags DataOffset(4) = 9, then PreviousTagSize0 = 0
//   each tag      TagType DataSize(3) Timestamp(3) TimestampExtended StreamID(3),
//                 DataSize bytes of body, PreviousTagSize(4) = 11 + DataSize
#ifndef FLVPACK_TOOLS_OUTPUT_FLV_STREAM_H
#define FLVPACK_TOOLS_OUTPUT_FLV_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace flvtool {

constexpr size_t kFlvFileHeaderSize = 9;
constexpr size_t kFlvPreviousTagSizeSize = 4;
constexpr size_t kFlvTagHeaderSize = 11;
constexpr size_t kFlvMaxDataSize = 0xFFFFFF;  // DataSize is a UI24
constexpr uint8_t kFlvTagAudio = 8;
constexpr uint8_t kFlvTagVideo = 9;
constexpr uint8_t kFlvTagScript = 18;
// Enhanced RTMP (HEVC, AV1, VP9, Opus): a video tag's first byte is
// IsExHeader | FrameType << 4 | PacketType, then a FourCC; an audio tag's
// is SoundFormat 9 << 4 | PacketType, then a FourCC.
constexpr uint8_t kFlvExHeader = 0x80;
constexpr uint8_t kFlvSoundExHeader = 9;
constexpr uint8_t kFlvExSequenceStart = 0;
constexpr uint8_t kFlvExCodedFrames = 1;  // HEVC: with a CompositionTime
constexpr uint8_t kFlvExSequenceEnd = 2;
constexpr uint8_t kFlvExCodedFramesX = 3;  // HEVC: CompositionTime 0, left out
constexpr uint8_t kFlvExMetadata = 4;
constexpr uint8_t kFlvExAudioMultichannel = 4;
constexpr uint8_t kFlvFrameKey = 1;  // FrameType
constexpr uint8_t kFlvFrameInter = 2;
constexpr uint8_t kFlvFrameCommand = 5;
// TypeFlags (byte 4 of the file header)
constexpr uint8_t kFlvHasAudio = 0x04;
constexpr uint8_t kFlvHasVideo = 0x01;

// One whole tag inside a buffer: its header, body and PreviousTagSize.
struct FlvTagSpan {
    const uint8_t* data = nullptr;  // the TagType byte
    size_t size = 0;                // 11 + DataSize + 4; 0 when absent
    explicit operator bool() const { return size != 0; }
};

// A stream header: the file header with PreviousTagSize0, then onMetaData
// and the sequence-header tags that the stream has.
struct StreamHeaderParts {
    FlvTagSpan fileHeader;  // 13 bytes (not a tag; size counts PreviousTagSize0)
    FlvTagSpan metadata;
    FlvTagSpan avcSequenceHeader;
    FlvTagSpan audioSequenceHeader;
};

// Walks a stream header; false with a reason when its framing is broken or
// it holds a tag that no stream header holds.
bool SplitStreamHeader(const uint8_t* header, size_t size, StreamHeaderParts& parts,
                       std::string& error);

// The tag's time in milliseconds, FLV's SI32: Timestamp holds bits 0-23,
// TimestampExtended bits 24-31.
void SetTagTime(uint8_t* tag, uint32_t ms);
uint32_t TagTime(const uint8_t* tag);

// A video tag's CompositionTime (SI24 milliseconds, presentation minus
// decoding time): bytes 13-15, after the 11-byte tag header, FrameType/CodecID
// and AVCPacketType. The library writes 0 there; a host with B-frames stores
// the real value after PackFrame.
constexpr size_t kFlvCompositionTimeOffset = kFlvTagHeaderSize + 2;
void SetCompositionTime(uint8_t* videoTag, int32_t ms);

// The offset, from the start of an onMetaData script tag, of the 8-byte
// AMF0 number of the property `name` (in its ECMA array or object), found
// by walking the AMF0 values; false when the tag has no such number.
bool FindMetadataNumber(const FlvTagSpan& script, const std::string& name, size_t& offset);
// That number's value.
bool MetadataNumber(const FlvTagSpan& script, const std::string& name, double& value);

// TypeFlags of a file header: the tracks the stream has. Players such as
// flv.js and mpegts.js wait for every flagged track before they play.
void SetTypeFlags(uint8_t* fileHeader, bool audio, bool video);

}  // namespace flvtool

#endif
