// PackFrame: one frame in, one FLV tag plus its PreviousTagSize out.
//
//   video  09 | DataSize | time | 00 00 00 | 17/27 01 00 00 00 | length-prefixed NAL units
//   AAC    08 | DataSize | time | 00 00 00 | flags 01 | raw frame
//   other  08 | DataSize | time | 00 00 00 | flags | frame
//   ...followed by PreviousTagSize = 11 + DataSize
#include <cstdint>
#include <cstring>

#include "common/byte_writer.h"
#include "flv/flv_format.h"
#include "flv/flv_tag.h"
#include "flv/start_code_rewriter.h"
#include "manager/flv_packet_manager.h"

namespace flvpack {
namespace {

constexpr int64_t kUnitsPerMs = 10000;  // host time is in 100 ns units

bool Overlaps(const uint8_t* a, uint64_t aLength, const uint8_t* b, uint64_t bLength) {
    // In 64 bits, so that an end near the top of a 32-bit address space
    // does not wrap.
    const uint64_t a0 = reinterpret_cast<uintptr_t>(a);
    const uint64_t b0 = reinterpret_cast<uintptr_t>(b);
    // Both sides always evaluated (no branch on where the buffers happen to
    // lie): the fuzzer's coverage of a call must not depend on the heap.
    return (a0 < b0 + bLength) & (b0 < a0 + aLength);
}

}  // namespace

void FlvPacketManager::PackFrame(bool isVideo, bool isKeyFrame, uint8_t* frameData,
                                 uint32_t frameLength, int64_t timestamp, uint8_t* tagBuffer,
                                 int32_t* tagLength) {
    if (tagLength == nullptr) return;
    *tagLength = 0;
    if (frameData == nullptr || tagBuffer == nullptr) return;

    const bool aac = (audioTagFlags & flv::kSoundFormatMask) == flv::kSoundFormatAac;
    uint32_t headerSize;  // bytes in front of the frame's bytes
    if (isVideo) {
        if (frameLength < 4) return;  // no room for the NAL unit length
        headerSize = flv::kTagHeaderSize + flv::kAvcPacketHeaderSize;
    } else {
        if (!headerReady) return;  // no flags byte yet
        headerSize = flv::kTagHeaderSize + (aac ? 2 : 1);
    }
    const uint64_t dataSize = uint64_t{headerSize} - flv::kTagHeaderSize + frameLength;
    if (dataSize > flv::kMaxDataSize) return;
    const uint32_t total = headerSize + frameLength + flv::kPreviousTagSizeSize;
    if (Overlaps(frameData, frameLength, tagBuffer, total)) return;

    const int64_t baseBefore = baseTimestamp;
    if (baseTimestamp == 0) baseTimestamp = timestamp;
    // Wrapping subtraction: timestamps far apart must not overflow.
    const auto delta = static_cast<int64_t>(static_cast<uint64_t>(timestamp) -
                                            static_cast<uint64_t>(baseTimestamp));
    // FLV's time is one SI32 (Timestamp = bits 0-23, TimestampExtended = bits
    // 24-31): the low 32 bits of the two's-complement milliseconds.
    const auto ms = static_cast<uint32_t>(static_cast<uint64_t>(delta / kUnitsPerMs));

    uint8_t* p = tagBuffer;
    flv::WriteTagHeader(p, isVideo ? flv::kTagVideo : flv::kTagAudio,
                        static_cast<uint32_t>(dataSize), ms);
    if (isVideo) {
        be8(p, isKeyFrame ? flv::kAvcKeyFrame : flv::kAvcInterFrame);
        be8(p, flv::kAvcNalu);  // AVCPacketType
        be24(p, 0);             // CompositionTime
        // Start codes become NAL unit lengths, in the host's buffer too. A
        // frame with a 3-byte start code is found only during the copy: its
        // own first four bytes and the base are put back, the rewriter has
        // put back the other start codes, and the call is refused.
        if (rewriteStartCodes == nullptr) rewriteStartCodes = flv::BestRewrite();
        uint8_t first[4];  // the frame's own start code
        std::memcpy(first, frameData, sizeof first);
        if (!rewriteStartCodes(frameData, frameLength, p)) {
            std::memcpy(frameData, first, sizeof first);
            baseTimestamp = baseBefore;
            return;
        }
        p += frameLength;
    } else {
        be8(p, audioTagFlags);
        if (aac) be8(p, flv::kAacRaw);  // AACPacketType
        bytes(p, frameData, frameLength);
    }
    be32(p, headerSize + frameLength);  // PreviousTagSize
    *tagLength = static_cast<int32_t>(total);
}

}  // namespace flvpack
