/*
 * Reads FLV framing and overwrites fields of tags in place. SplitStreamHeader cuts a stream header
 * into spans that point into the caller's buffer, so they hold only while that buffer stays where
 * it is. FindMetadataNumber takes the script span and walks its AMF0 values with AmfWalker to
 * learn where a number lies, and MetadataNumber reads the number there. The readers check lengths
 * before they read, while the setters write at fixed offsets and need a complete tag or file
 * header from the caller.
 */
#include "output/flv_stream.h"

#include <algorithm>
#include <cstring>

namespace flvtool {
namespace {

// Reads n bytes, most significant first: 00 01 2C gives 300. The result holds four bytes, so n
// must not be above 4.
uint32_t Be(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// AVCPacketType / AACPacketType 0: a sequence header.
// AVCPacketType 0, or enhanced RTMP's PacketType SequenceStart (the low
// four bits of a first byte with IsExHeader set).
bool IsSequenceHeader(const FlvTagSpan& tag) {
    // Both tests below may read two body bytes, so the tag needs at least 11 + 2 + 4 = 17 bytes.
    if (tag.size <= kFlvTagHeaderSize + 1 + kFlvPreviousTagSizeSize) return false;
    const uint8_t first = tag.data[kFlvTagHeaderSize];
    // With the high bit set the type sits in the first byte: 0x90 is a sequence start, 0x91 is a
    // frame. Without it the type is the second byte.
    if ((first & kFlvExHeader) != 0) return (first & 0x0F) == kFlvExSequenceStart;
    return tag.data[kFlvTagHeaderSize + 1] == 0;
}

}  // namespace

bool SplitStreamHeader(const uint8_t* h, size_t size, StreamHeaderParts& parts,
                       std::string& error) {
    // Clears spans left from an earlier call. After a failure the parts found before the bad tag
    // remain set.
    parts = StreamHeaderParts{};
    const size_t start = kFlvFileHeaderSize + kFlvPreviousTagSizeSize;
    // The size test comes first, so the fixed offsets after it are read only when 13 bytes are
    // there.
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
        // The tag must fit before its last four bytes are read. They repeat the header and body
        // size: 111 for a DataSize of 100.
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
        // A null slot means a tag type or video frame that does not belong here; a filled slot
        // means a second tag of the same kind.
        if (slot == nullptr || *slot) {
            error = "the stream header holds an unexpected tag";
            return false;
        }
        *slot = tag;
        pos += tagSize;
    }
    return true;
}

// The top byte is stored last: 0x01020304 becomes 02 03 04 01 in bytes 4 to 7. TagTime reverses
// this.
void SetTagTime(uint8_t* tag, uint32_t ms) {
    tag[4] = static_cast<uint8_t>(ms >> 16);  // Timestamp
    tag[5] = static_cast<uint8_t>(ms >> 8);
    tag[6] = static_cast<uint8_t>(ms);
    tag[7] = static_cast<uint8_t>(ms >> 24);  // TimestampExtended
}

uint32_t TagTime(const uint8_t* tag) { return Be(tag + 4, 3) | uint32_t{tag[7]} << 24; }

namespace {

// AMF0 value markers.
constexpr uint8_t kAmfNumber = 0x00, kAmfBoolean = 0x01, kAmfString = 0x02, kAmfObject = 0x03,
                  kAmfNull = 0x05, kAmfUndefined = 0x06, kAmfEcmaArray = 0x08,
                  kAmfStrictArray = 0x0A, kAmfDate = 0x0B, kAmfLongString = 0x0C;

// A cursor over a bounded run of AMF0 bytes. Steps forward are checked first, so pos_ never passes
// size_ and the subtraction in Have cannot wrap. A failed call may leave the cursor part way
// through a value.
class AmfWalker {
public:
    AmfWalker(const uint8_t* p, size_t size) : p_(p), size_(size) {}

    // Moves past one value; false when it runs past the end or is of a kind
    // that onMetaData does not hold.
    bool SkipValue(int depth = 0) {
        // Nested objects and arrays recurse, and the depth limit bounds the stack that nested
        // input can use.
        if (depth > 16 || pos_ >= size_) return false;
        const uint8_t marker = p_[pos_++];
        switch (marker) {
            case kAmfNumber:
                return Skip(8);
            case kAmfBoolean:
                return Skip(1);
            case kAmfString:
                return SkipString(2);
            case kAmfLongString:
                return SkipString(4);
            case kAmfNull:
            case kAmfUndefined:
                return true;
            case kAmfDate:
                return Skip(10);
            case kAmfEcmaArray:
                // The four-byte count is passed over unused; the end marker closes the list, as in
                // a plain object.
                return Skip(4) && SkipProperties(depth);
            case kAmfObject:
                return SkipProperties(depth);
            case kAmfStrictArray: {
                if (!Have(4)) return false;
                const uint32_t count = Be(p_ + pos_, 4);
                pos_ += 4;
                // A strict array has neither names nor an end marker, so the count drives the
                // loop. A count larger than the data ends at the first value that does not fit.
                for (uint32_t i = 0; i < count; ++i) {
                    if (!SkipValue(depth + 1)) return false;
                }
                return true;
            }
            default:
                return false;
        }
    }

    // Name-value pairs up to the end marker 00 00 09; `found` gets the
    // number's offset when a pair named `name` holds a number.
    bool SkipProperties(int depth, const std::string* name = nullptr, size_t* found = nullptr) {
        for (;;) {
            if (!Have(2)) return false;
            const size_t length = Be(p_ + pos_, 2);
            pos_ += 2;
            // An empty name ends the list only when 0x09 follows; otherwise it is an ordinary pair
            // with an empty name.
            if (length == 0 && Have(1) && p_[pos_] == 0x09) {
                ++pos_;
                return true;
            }
            if (!Have(length)) return false;
            const bool match = name != nullptr && length == name->size() &&
                               std::equal(name->begin(), name->end(), p_ + pos_);
            pos_ += length;
            // The nine bytes are the marker and the number, and the offset points past the marker.
            // With a repeated name the last number wins. Nested lists are walked without a name,
            // so a match inside them does not count.
            if (match && Have(9) && p_[pos_] == kAmfNumber && found != nullptr) *found = pos_ + 1;
            if (!SkipValue(depth + 1)) return false;
        }
    }

    bool Skip(size_t n) {
        if (!Have(n)) return false;
        pos_ += n;
        return true;
    }
    bool SkipString(size_t lengthBytes) {
        if (!Have(lengthBytes)) return false;
        const size_t length = Be(p_ + pos_, lengthBytes);
        pos_ += lengthBytes;
        return Skip(length);
    }
    bool Have(size_t n) const { return size_ - pos_ >= n; }
    size_t pos() const { return pos_; }
    const uint8_t* at() const { return p_ + pos_; }

private:
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

bool FindMetadataNumber(const FlvTagSpan& script, const std::string& name, size_t& offset) {
    if (script.size < kFlvTagHeaderSize + kFlvPreviousTagSizeSize ||
        script.data[0] != kFlvTagScript) {
        return false;
    }
    const uint8_t* body = script.data + kFlvTagHeaderSize;
    AmfWalker w(body, script.size - kFlvTagHeaderSize - kFlvPreviousTagSizeSize);
    if (!w.SkipValue()) return false;  // the name, "onMetaData"
    if (!w.Have(1)) return false;
    const uint8_t marker = *w.at();
    // Zero can stand for "not found", because the name string and the container marker come before
    // any number.
    size_t found = 0;
    w.Skip(1);
    if (marker == kAmfEcmaArray) {
        if (!w.Skip(4)) return false;
    } else if (marker != kAmfObject) {
        return false;
    }
    // The list must be walked through to its end marker, so a cut-off tag gives false even when
    // the number was already passed.
    if (!w.SkipProperties(0, &name, &found) || found == 0) return false;
    // The walker counts from the body. With "duration" as the first array entry the number is at
    // body offset 13 + 5 + 10 + 1 = 29, so at 40 in the tag.
    offset = kFlvTagHeaderSize + found;
    return true;
}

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

bool MetadataNumber(const FlvTagSpan& script, const std::string& name, double& value) {
    size_t offset = 0;
    if (!FindMetadataNumber(script, name, offset)) return false;
    uint64_t bits = 0;
    // The bytes are gathered into an integer, most significant first, and its bits are then copied
    // into the double, so the host's byte order does not matter.
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | script.data[offset + i];
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

}  // namespace flvtool
