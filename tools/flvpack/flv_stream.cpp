/*
 * Takes a finished FLV stream header apart into its file header and tags, and patches times and
 * flags in bytes that already exist. The parts are spans into the caller's buffer, so that buffer
 * must outlive them. The setters check no lengths: the caller passes a pointer to a complete tag
 * or file header.
 */
#include "flv_stream.h"

namespace flvtool {
namespace {

uint32_t Be(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// AVCPacketType / AACPacketType 0: a sequence header.
bool IsSequenceHeader(const FlvTagSpan& tag) {
    // The size must exceed tag header, one data byte and trailer; otherwise the byte tested next
    // would belong to the trailer.
    return tag.size > kFlvTagHeaderSize + 1 + kFlvPreviousTagSizeSize &&
           tag.data[kFlvTagHeaderSize + 1] == 0;
}

}  // namespace

bool SplitStreamHeader(const uint8_t* h, size_t size, StreamHeaderParts& parts,
                       std::string& error) {
    parts = StreamHeaderParts{};
    const size_t start = kFlvFileHeaderSize + kFlvPreviousTagSizeSize;
    if (size < start || h[0] != 'F' || h[1] != 'L' || h[2] != 'V' ||
        Be(h + 5, 4) != kFlvFileHeaderSize || Be(h + kFlvFileHeaderSize, 4) != 0) {
        error = "the stream header does not start with an FLV file header";
        return false;
    }
    parts.fileHeader = {h, start};
    for (size_t pos = start; pos < size;) {
        if (size - pos < kFlvTagHeaderSize + kFlvPreviousTagSizeSize) {
            error = "the stream header ends inside a tag";
            return false;
        }
        const uint32_t dataSize = Be(h + pos + 1, 3);
        const size_t tagSize = kFlvTagHeaderSize + dataSize + kFlvPreviousTagSizeSize;
        // The order matters: only when the tag fits in what is left may its trailer be read. The
        // trailer must repeat the tag's size without the trailer itself.
        if (tagSize > size - pos ||
            Be(h + pos + kFlvTagHeaderSize + dataSize, 4) != kFlvTagHeaderSize + dataSize) {
            error = "a tag of the stream header has a wrong size";
            return false;
        }
        const FlvTagSpan tag{h + pos, tagSize};
        FlvTagSpan* slot = nullptr;
        if (h[pos] == kFlvTagScript) slot = &parts.metadata;
        if (h[pos] == kFlvTagVideo && IsSequenceHeader(tag)) slot = &parts.avcSequenceHeader;
        if (h[pos] == kFlvTagAudio) slot = &parts.audioSequenceHeader;
        // An unknown type, a video tag that is no sequence header, or a second tag for a filled
        // slot ends the split. A kind that never appears is no error; its part stays empty.
        if (slot == nullptr || *slot) {
            error = "the stream header holds an unexpected tag";
            return false;
        }
        *slot = tag;
        pos += tagSize;
    }
    return true;
}

// Writes the low 24 bits first and the top 8 last, so 0x01000000 becomes 00 00 00 01. TagTime
// reverses this.
void SetTagTime(uint8_t* tag, uint32_t ms) {
    tag[4] = static_cast<uint8_t>(ms >> 16);  // Timestamp
    tag[5] = static_cast<uint8_t>(ms >> 8);
    tag[6] = static_cast<uint8_t>(ms);
    tag[7] = static_cast<uint8_t>(ms >> 24);  // TimestampExtended
}

uint32_t TagTime(const uint8_t* tag) { return Be(tag + 4, 3) | uint32_t{tag[7]} << 24; }

void SetCompositionTime(uint8_t* videoTag, int32_t ms) {
    const auto v = static_cast<uint32_t>(ms);  // two's complement, low 24 bits
    uint8_t* p = videoTag + kFlvCompositionTimeOffset;
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

void SetTypeFlags(uint8_t* fileHeader, bool audio, bool video) {
    fileHeader[4] = static_cast<uint8_t>((audio ? kFlvHasAudio : 0) | (video ? kFlvHasVideo : 0));
}

}  // namespace flvtool
