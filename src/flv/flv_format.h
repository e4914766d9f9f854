// FLV wire constants (Adobe FLV file format, version 10, annex E).
#ifndef FLVPACK_FLV_FLV_FORMAT_H
#define FLVPACK_FLV_FLV_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace flvpack::flv {

// TagType
constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 18;

// TagType, DataSize(3), Timestamp(3), TimestampExtended, StreamID(3)
constexpr uint32_t kTagHeaderSize = 11;
constexpr uint32_t kPreviousTagSizeSize = 4;
constexpr uint32_t kMaxDataSize = 0xFFFFFF;  // DataSize is a UI24

// Video tag body: FrameType(4 bits) | CodecID(4 bits), then AVCVIDEOPACKET.
constexpr uint8_t kAvcKeyFrame = 0x17;     // FrameType 1, CodecID 7 (AVC)
constexpr uint8_t kAvcInterFrame = 0x27;   // FrameType 2, CodecID 7
constexpr uint8_t kAvcSequenceHeader = 0;  // AVCPacketType
constexpr uint8_t kAvcNalu = 1;            // AVCPacketType
// FrameType/CodecID, AVCPacketType, CompositionTime(3)
constexpr uint32_t kAvcPacketHeaderSize = 5;

// Audio tag body: SoundFormat(4 bits) SoundRate(2) SoundSize(1) SoundType(1).
constexpr uint8_t kSoundFormatMask = 0xF0;
constexpr uint8_t kSoundFormatAac = 0xA0;  // SoundFormat 10
constexpr uint8_t kAacRaw = 1;             // AACPacketType

// File header: "FLV", version 1, TypeFlags, DataOffset 9.
constexpr uint32_t kFileHeaderSize = 9;

// The stream header up to the onMetaData body: file header, PreviousTagSize0
// and the script tag's header.
constexpr uint32_t kMetadataBodyOffset =
    kFileHeaderSize + kPreviousTagSizeSize + kTagHeaderSize;  // 24

// AVC sequence-header tag without SPS and PPS bytes: tag header, AVC packet
// header, AVCDecoderConfigurationRecord fields (11), PreviousTagSize.
constexpr uint32_t kAvcConfigFixedSize = 11;
constexpr uint32_t kAvcSequenceTagOverhead =
    kTagHeaderSize + kAvcPacketHeaderSize + kAvcConfigFixedSize + kPreviousTagSizeSize;  // 31

}  // namespace flvpack::flv

#endif
