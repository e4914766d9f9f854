/*
 * Builds FLV tags and a complete stream header as bytes in vectors. A tag builder works out its
 * body size, lets OpenTag size the vector and write the tag header, writes the body through the
 * returned cursor, and ends with CloseTag. The size given to OpenTag must equal the bytes then
 * written, since the vector does not grow along the way. EnhancedStreamHeader strings the file
 * header, the metadata and the sequence starts together, stamping those tags with time 0.
 */
#include "output/enhanced_flv.h"

#include <string>

#include "input/byte_cursor.h"
#include "output/flv_stream.h"

namespace flvtool {
namespace {

constexpr uint8_t kAacRaw = 1;  // AACPacketType
constexpr uint8_t kSoundAac = 10;
constexpr uint8_t kAmfNumber = 0x00;
constexpr uint8_t kAmfString = 0x02;
constexpr uint8_t kAmfEcmaArray = 0x08;
constexpr uint8_t kAmfObjectEnd = 0x09;
const char kOpus[] = "Opus";

// The tag header; the body follows, then PreviousTagSize.
uint8_t* OpenTag(std::vector<uint8_t>& out, uint8_t type, size_t dataSize, uint32_t ms) {
    // Replaces whatever tag the vector held, so a caller can reuse one buffer for tag after tag. A
    // 100-byte body gives 11 + 100 + 4 = 115 bytes.
    out.resize(kFlvTagHeaderSize + dataSize + kFlvPreviousTagSizeSize);
    uint8_t* p = out.data();
    be::U8(p, type);
    // DataSize counts the body alone and has 24 bits, so a body must stay within 0xFFFFFF bytes.
    be::U24(p, static_cast<uint32_t>(dataSize));
    // The low 24 bits go first and the top byte after them: 0x01234567 is stored as 23 45 67, then
    // 01.
    be::U24(p, ms & 0xFFFFFF);                  // Timestamp
    be::U8(p, static_cast<uint8_t>(ms >> 24));  // TimestampExtended
    be::U24(p, 0);                              // StreamID
    return p;
}

void CloseTag(std::vector<uint8_t>& out, uint8_t* p) {
    // The cursor must stand just past the body here. The value leaves out its own four bytes: 111
    // for a 100-byte body.
    be::U32(p, static_cast<uint32_t>(out.size() - kFlvPreviousTagSizeSize));  // PreviousTagSize
}

// Writes a 16-bit length and the bytes without a type marker. Property names have none, so a
// string value needs its marker written before the call.
void AmfName(uint8_t*& p, const std::string& name) {
    be::U16(p, static_cast<uint16_t>(name.size()));
    be::Bytes(p, name.data(), name.size());
}

// onMetaData as an ECMA array of numbers.
void MetadataTag(std::vector<uint8_t>& out,
                 const std::vector<std::pair<std::string, double>>& values) {
    // The string marker, name length and "onMetaData", then the array marker, count and three-byte
    // end: 21 bytes. A pair adds 11 bytes and its name, so "duration" alone brings the body to 40.
    size_t size = 1 + 2 + 10 + 1 + 4 + 3;
    for (const auto& v : values) size += 2 + v.first.size() + 1 + 8;
    uint8_t* p = OpenTag(out, kFlvTagScript, size, 0);
    be::U8(p, kAmfString);
    AmfName(p, "onMetaData");
    be::U8(p, kAmfEcmaArray);
    be::U32(p, static_cast<uint32_t>(values.size()));  // ECMAArrayLength
    for (const auto& [name, value] : values) {
        AmfName(p, name);
        be::U8(p, kAmfNumber);
        be::F64(p, value);
    }
    be::U16(p, 0);  // an empty name, then the end marker
    be::U8(p, kAmfObjectEnd);
    CloseTag(out, p);
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& tag) {
    to.insert(to.end(), tag.begin(), tag.end());
}

}  // namespace

// A null track asks for nothing. H.264 with Opus also gives true; TagWriter then turns that pair
// down with an error.
bool NeedsEnhancedFlv(const VideoTrack* video, const AudioTrack* audio) {
    return (video != nullptr && video->codec != VideoCodec::H264) ||
           (audio != nullptr && audio->codec == AudioFormat::Opus);
}

void VideoSequenceStartTag(std::vector<uint8_t>& out, uint32_t ms, const VideoTrack& video) {
    // The 5 is the flags byte and the four FourCC bytes.
    uint8_t* p = OpenTag(out, kFlvTagVideo, 5 + video.config.size(), ms);
    be::U8(p, kFlvExHeader | kFlvFrameKey << 4 | kFlvExSequenceStart);
    be::Bytes(p, FourCc(video.codec), 4);
    be::Bytes(p, video.config.data(), video.config.size());
    CloseTag(out, p);
}

void EnhancedVideoTag(std::vector<uint8_t>& out, uint32_t ms, VideoCodec codec, bool keyFrame,
                      int32_t compositionTime, const uint8_t* frame, size_t size) {
    // Only HEVC's CodedFrames carry a CompositionTime; CodedFramesX says
    // that it is 0.
    const bool timed = codec == VideoCodec::Hevc && compositionTime != 0;
    uint8_t* p = OpenTag(out, kFlvTagVideo, 5 + (timed ? 3 : 0) + size, ms);
    const uint8_t frameType = keyFrame ? kFlvFrameKey : kFlvFrameInter;
    const uint8_t packetType =
        codec == VideoCodec::Hevc && !timed ? kFlvExCodedFramesX : kFlvExCodedFrames;
    // A HEVC key frame with time 0 gets 0x80 | 0x10 | 3 = 0x93; with a nonzero time it gets 0x91.
    // An AV1 inter frame gets 0xA1.
    be::U8(p, static_cast<uint8_t>(kFlvExHeader | frameType << 4 | packetType));
    be::Bytes(p, FourCc(codec), 4);
    // The mask keeps the low 24 bits of the two's complement value, so -40 becomes FF FF D8.
    if (timed) be::U24(p, static_cast<uint32_t>(compositionTime) & 0xFFFFFF);
    be::Bytes(p, frame, size);
    CloseTag(out, p);
}

void AudioSequenceStartTag(std::vector<uint8_t>& out, uint32_t ms, const AudioTrack& audio) {
    if (audio.codec == AudioFormat::Opus) {
        uint8_t* p = OpenTag(out, kFlvTagAudio, 5 + audio.config.size(), ms);
        be::U8(p, kFlvSoundExHeader << 4 | kFlvExSequenceStart);
        be::Bytes(p, kOpus, 4);
        be::Bytes(p, audio.config.data(), audio.config.size());
        CloseTag(out, p);
        return;
    }
    // AAC's AF 00 + AudioSpecificConfig, as the track holds it (MP3 has none).
    uint8_t* p = OpenTag(out, kFlvTagAudio, audio.sequenceHeader.size(), ms);
    // An empty sequenceHeader would make a tag without a body, which is why EnhancedStreamHeader
    // tests for it before calling.
    be::Bytes(p, audio.sequenceHeader.data(), audio.sequenceHeader.size());
    CloseTag(out, p);
}

void AudioTag(std::vector<uint8_t>& out, uint32_t ms, const AudioTrack& audio, const uint8_t* frame,
              size_t size) {
    if (audio.codec == AudioFormat::Opus) {
        uint8_t* p = OpenTag(out, kFlvTagAudio, 5 + size, ms);
        be::U8(p, kFlvSoundExHeader << 4 | kFlvExCodedFrames);
        be::Bytes(p, kOpus, 4);
        be::Bytes(p, frame, size);
        CloseTag(out, p);
        return;
    }
    // The sound format is the high four bits of the flags: 0xAF gives 10, so AAC has two bytes
    // before the frame, and other formats have one.
    const bool aac = (audio.flags >> 4) == kSoundAac;
    uint8_t* p = OpenTag(out, kFlvTagAudio, (aac ? 2 : 1) + size, ms);
    be::U8(p, audio.flags);
    if (aac) be::U8(p, kAacRaw);
    be::Bytes(p, frame, size);
    CloseTag(out, p);
}

std::vector<uint8_t> EnhancedStreamHeader(const VideoTrack* video, const AudioTrack* audio) {
    std::vector<uint8_t> header(kFlvFileHeaderSize + kFlvPreviousTagSizeSize);
    uint8_t* p = header.data();
    be::Bytes(p, "FLV", 3);
    be::U8(p, 1);  // version
    be::U8(p, static_cast<uint8_t>((audio != nullptr ? kFlvHasAudio : 0) |
                                   (video != nullptr ? kFlvHasVideo : 0)));
    be::U32(p, kFlvFileHeaderSize);  // DataOffset
    be::U32(p, 0);                   // PreviousTagSize0
    // The duration is not known yet, but its eight bytes must be there for
    // TagWriter::PatchMetadata to overwrite later without moving anything.
    std::vector<std::pair<std::string, double>> values{{"duration", 0}};
    if (video != nullptr) {
        values.emplace_back("width", video->width);
        values.emplace_back("height", video->height);
        values.emplace_back("videocodecid", FourCcNumber(FourCc(video->codec)));
        values.emplace_back("videodatarate",
                            static_cast<int32_t>(video->bitsPerSecond / 1000 + 0.5));
    }
    if (audio != nullptr) {
        values.emplace_back("audiocodecid", audio->codec == AudioFormat::Opus
                                                ? static_cast<double>(FourCcNumber(kOpus))
                                                : static_cast<double>(audio->flags >> 4));
    }
    // One buffer serves the tags in turn, so each must be appended before the next is built over
    // it.
    std::vector<uint8_t> tag;
    MetadataTag(tag, values);
    Append(header, tag);
    if (video != nullptr) {
        VideoSequenceStartTag(tag, 0, *video);
        Append(header, tag);
    }
    // Opus gets its sequence start in any case; other audio gets one when it has a header to send.
    if (audio != nullptr && (audio->codec == AudioFormat::Opus || !audio->sequenceHeader.empty())) {
        AudioSequenceStartTag(tag, 0, *audio);
        Append(header, tag);
    }
    return header;
}

}  // namespace flvtool
