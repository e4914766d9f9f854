// BuildHeader: the FLV stream header, written in place into the manager's
// header buffer.
//
//   0    FLV file header (9) and PreviousTagSize0 (4)
//   13   script tag: onMetaData in AMF0, then its PreviousTagSize
//   183  AVC sequence-header tag (AVCDecoderConfigurationRecord), if an SPS
//   ...  audio sequence-header tag, the host's body unchanged, if one
#include <cstdint>
#include <cstdio>
#include <string>

#include "amf/amf_message.h"
#include "common/byte_writer.h"
#include "flv/flv_format.h"
#include "flv/flv_tag.h"
#include "manager/flv_packet_manager.h"

namespace flvpack {
namespace {

// "FLV", version 1, TypeFlags audio+video, DataOffset 9, PreviousTagSize0 0,
// and the TagType of the script tag that always follows.
constexpr uint8_t kHeaderPrologue[14] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00,
                                         0x00, 0x09, 0x00, 0x00, 0x00, 0x00, flv::kTagScript};

std::string DecimalText(int32_t value) {
    char text[100] = {};
    std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return text;
}

void BuildMetaData(AmfMessage& message, const StreamInfo& info) {
    message.SetName("onMetaData");
    message.AddProperty("author", AmfValue("zorvek", AmfString));
    message.AddProperty("copyright", AmfValue("zorvek", AmfString));
    message.AddProperty("duration", AmfValue("0", AmfNumber));
    message.AddProperty("width", AmfValue(DecimalText(info.width), AmfNumber));
    message.AddProperty("height", AmfValue(DecimalText(info.height), AmfNumber));
    message.AddProperty("videocodecid", AmfValue("avc1", AmfString));
    message.AddProperty("videodatarate", AmfValue(DecimalText(info.videoDataRate), AmfNumber));
}

// The stream header's length, or 0 when the StreamInfo is outside what can
// be read safely or would not fit the header buffer.
uint32_t HeaderLength(const StreamInfo& info, uint32_t metaDataLength) {
    const uint64_t s = info.spsLength, p = info.ppsLength, n = info.audioHeaderLength;
    if (s != 0) {
        if (s < 4) return 0;  // profile, constraints and level are bytes 1 to 3
        if (info.sps == nullptr || (p != 0 && info.pps == nullptr)) return 0;
    }
    if (n != 0 && info.audioHeader == nullptr) return 0;
    uint64_t total =
        flv::kMetadataBodyOffset + uint64_t{metaDataLength} + flv::kPreviousTagSizeSize;
    if (s != 0) total += flv::kAvcSequenceTagOverhead + s + p;
    if (n != 0) total += flv::kTagHeaderSize + n + flv::kPreviousTagSizeSize;
    return total <= kHeaderBufferSize ? static_cast<uint32_t>(total) : 0;
}

void WriteAvcSequenceHeader(uint8_t*& p, const StreamInfo& info) {
    const uint32_t s = info.spsLength, n = info.ppsLength;
    const uint32_t dataSize = flv::kAvcPacketHeaderSize + flv::kAvcConfigFixedSize + s + n;
    flv::WriteTagHeader(p, flv::kTagVideo, dataSize, 0);
    be8(p, flv::kAvcKeyFrame);
    be8(p, flv::kAvcSequenceHeader);  // AVCPacketType
    be24(p, 0);                       // CompositionTime
    // AVCDecoderConfigurationRecord (ISO/IEC 14496-15)
    be8(p, 1);                          // configurationVersion
    be8(p, info.sps[1]);                // AVCProfileIndication
    be8(p, info.sps[2]);                // profile_compatibility
    be8(p, info.sps[3]);                // AVCLevelIndication
    be8(p, 0xFF);                       // reserved | lengthSizeMinusOne 3
    be8(p, 0xE1);                       // reserved | numOfSequenceParameterSets 1
    be16(p, static_cast<uint16_t>(s));  // sequenceParameterSetLength
    bytes(p, info.sps, s);
    be8(p, 1);                          // numOfPictureParameterSets
    be16(p, static_cast<uint16_t>(n));  // pictureParameterSetLength
    bytes(p, info.pps, n);
    be32(p, flv::kTagHeaderSize + dataSize);  // PreviousTagSize
}

void WriteAudioSequenceHeader(uint8_t*& p, const StreamInfo& info) {
    const uint32_t n = info.audioHeaderLength;
    flv::WriteTagHeader(p, flv::kTagAudio, n, 0);
    bytes(p, info.audioHeader, n);
    be32(p, flv::kTagHeaderSize + n);  // PreviousTagSize
}

}  // namespace

void FlvPacketManager::BuildHeader(const StreamInfo* info, const uint8_t** outHeader,
                                   int32_t* outLength) {
    if (outHeader != nullptr) *outHeader = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (info == nullptr || outHeader == nullptr || outLength == nullptr) return;

    // Everything that can fail comes before the first byte is written: a
    // refused call or an allocation failure leaves the old header intact.
    AmfMessage metaData;
    BuildMetaData(metaData, *info);
    int32_t metaDataLength = 0;
    metaData.Serialize(nullptr, &metaDataLength);
    const uint32_t length = HeaderLength(*info, static_cast<uint32_t>(metaDataLength));
    if (length == 0) return;

    uint8_t* p = headerBuffer;
    bytes(p, kHeaderPrologue, sizeof kHeaderPrologue);
    be24(p, static_cast<uint32_t>(metaDataLength));  // DataSize
    be24(p, 0);                                      // Timestamp
    be8(p, 0);                                       // TimestampExtended
    be24(p, 0);                                      // StreamID
    int32_t written = 0;
    metaData.Serialize(p, &written);
    p += written;
    be32(p, flv::kTagHeaderSize + static_cast<uint32_t>(written));  // PreviousTagSize

    audioTagFlags = info->audioTagFlags;
    if (info->spsLength != 0) WriteAvcSequenceHeader(p, *info);
    if (info->audioHeaderLength != 0) WriteAudioSequenceHeader(p, *info);

    headerLength = static_cast<int32_t>(p - headerBuffer);
    *outHeader = headerBuffer;
    *outLength = headerLength;
    headerReady = true;
}

}  // namespace flvpack
