/*
 * Reads FLV tags for HLS: codec configurations from the stream header, and the media payload of
 * single tags. ReadHlsTracks splits the header and hands its sequence headers to
 * ReadSequenceHeader, which picks the parser for the codec; ReadFlvSample and ReadMp3Frame locate
 * the payload in a media tag. All tags pass through Body first, and Enhanced then tells the FourCC
 * layout from the older one. No state is kept between calls, and samples point into the caller's
 * tag, so they are valid no longer than its memory.
 */
#include "serve/hls/flv_media.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "input/codec_config.h"
#include "input/h264.h"
#include "output/flv_stream.h"

namespace flvtool {
namespace {

constexpr uint8_t kCodecAvc = 7;
constexpr uint8_t kSoundMp3 = 2;
constexpr uint8_t kSoundAac = 10;
constexpr uint8_t kPacketConfig = 0;
constexpr uint8_t kPacketMedia = 1;
constexpr uint8_t kFrameTypeKey = 1;

// The body of a whole tag (header, body, PreviousTagSize); false when
// the sizes disagree.
bool Body(const uint8_t* tag, size_t size, uint8_t& type, const uint8_t*& body, size_t& length) {
    // The smallest tag is 15 bytes, an 11-byte header and a 4-byte trailer; below that the length
    // field could not be read.
    if (size < kFlvTagHeaderSize + kFlvPreviousTagSizeSize) return false;
    type = tag[0] & 0x1F;
    length = (size_t{tag[1]} << 16) | (size_t{tag[2]} << 8) | tag[3];
    // The sizes must match exactly: a body of 100 bytes needs a tag of 115. The readers can then
    // rely on length without looking at size again.
    if (kFlvTagHeaderSize + length + kFlvPreviousTagSizeSize != size) return false;
    body = tag + kFlvTagHeaderSize;
    return true;
}

// An AVCDecoderConfigurationRecord: version, profile, compatibility,
// level, the NAL length size, then the SPS (the first gives the picture).
bool TakeAvcConfig(const uint8_t* record, size_t size, HlsTracks& tracks) {
    // Eight bytes reach through the first SPS length, so the fixed fields below can be read; the
    // SPS itself is checked against the size after that.
    if (size < 8 || record[0] != 1) return false;
    Fmp4Video video;
    video.config.assign(record, record + size);
    const size_t spsCount = record[5] & 0x1F;
    const size_t spsLength = (size_t{record[6]} << 8) | record[7];
    if (spsCount < 1 || 8 + spsLength > size) return false;
    const auto sps = ParseSps(record + 8, spsLength);
    if (!sps) return false;
    video.width = sps->width;
    video.height = sps->height;
    char codec[16];
    // Profile, compatibility and level in hex: 64 00 1F gives avc1.64001f, which fits the 16 bytes
    // with its terminator.
    std::snprintf(codec, sizeof codec, "avc1.%02x%02x%02x", record[1], record[2], record[3]);
    // tracks is written after every check has passed, so a bad record leaves the previous video
    // configuration in place.
    tracks.videoCodec = codec;
    tracks.video = std::move(video);
    return true;
}

// An AudioSpecificConfig: audioObjectType (5 bits), samplingFrequencyIndex
// (4; 15: the rate in 24 bits), channelConfiguration (4).
bool TakeAacConfig(const uint8_t* config, size_t size, HlsTracks& tracks) {
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    if (size < 2) return false;
    const uint32_t objectType = uint32_t{config[0]} >> 3;
    // The index straddles two bytes. For 12 10 in hex, the object type is 2, the index is 4 (44100
    // Hz) and the channel count is 2.
    const uint32_t index = ((uint32_t{config[0]} & 0x07) << 1) | (uint32_t{config[1]} >> 7);
    Fmp4Audio audio;
    if (index < 13) {
        audio.sampleRate = kRates[index];
        audio.channels = static_cast<uint16_t>((uint32_t{config[1]} >> 3) & 0x0F);
    } else if (index == 15 && size >= 5) {
        // The explicit rate starts at the second bit of byte 1: 7 bits there, 8 in each of the
        // next two bytes and 1 in byte 4. The channel bits therefore move to byte 4 as well.
        audio.sampleRate = ((uint32_t{config[1]} & 0x7F) << 17) | (uint32_t{config[2]} << 9) |
                           (uint32_t{config[3]} << 1) | (uint32_t{config[4]} >> 7);
        audio.channels = static_cast<uint16_t>((uint32_t{config[4]} >> 3) & 0x0F);
    } else {
        // Indexes 13 and 14 have no rate, and 15 needs five bytes to hold its own.
        return false;
    }
    // Object type 31 is an escape, with the real type in later bits that would shift all the
    // fields read here; such a configuration is refused.
    if (objectType == 0 || objectType == 31 || audio.sampleRate == 0) return false;
    if (audio.channels == 0) audio.channels = 2;  // given in the stream itself
    audio.config.assign(config, config + size);
    tracks.audioCodec = "mp4a.40." + std::to_string(objectType);
    tracks.audio = std::move(audio);
    return true;
}

// HEVC's, AV1's or VP9's record after an enhanced sequence start's FourCC;
// the size kept from before when the record has none (VP9).
bool TakeEnhancedConfig(VideoCodec codec, const uint8_t* record, size_t size, HlsTracks& tracks) {
    VideoConfigInfo info;
    if (!ReadVideoConfig(codec, record, size, info)) return false;
    Fmp4Video video;
    video.codec = codec;
    video.config.assign(record, record + size);
    // The old size has to be read before tracks.video is replaced below. It stays 0 if there was
    // no earlier video track.
    video.width = info.width != 0 ? info.width : tracks.video ? tracks.video->width : 0;
    video.height = info.height != 0 ? info.height : tracks.video ? tracks.video->height : 0;
    tracks.videoCodec = info.codecs;
    tracks.video = std::move(video);
    return true;
}

bool TakeOpusConfig(const uint8_t* head, size_t size, HlsTracks& tracks) {
    OpusConfig opus;
    if (!ReadOpusHead(head, size, opus)) return false;
    Fmp4Audio audio;
    audio.codec = AudioFormat::Opus;
    audio.config.assign(head, head + size);
    audio.sampleRate = 48000;  // Opus always decodes at 48 kHz
    audio.channels = opus.channels;
    tracks.audioCodec = "opus";
    tracks.audio = std::move(audio);
    return true;
}

// An enhanced tag's first byte and FourCC: the codec, the PacketType.
bool Enhanced(const uint8_t* body, size_t length, uint8_t type, uint8_t& packetType,
              VideoCodec& codec) {
    // One flag byte and four of FourCC. On false, packetType may already be set, and callers do
    // not use it then.
    if (length < 5) return false;
    packetType = body[0] & 0x0F;
    if (type == kFlvTagVideo) {
        return (body[0] & kFlvExHeader) != 0 && VideoCodecOfFourCc(body + 1, codec);
    }
    // Opus is the one enhanced audio codec accepted; codec is left as it was for audio.
    return (body[0] >> 4) == kFlvSoundExHeader && std::memcmp(body + 1, "Opus", 4) == 0;
}

}  // namespace

bool ReadHlsTracks(const uint8_t* header, size_t size, HlsTracks& tracks) {
    StreamHeaderParts parts;
    std::string error;
    if (!SplitStreamHeader(header, size, parts, error)) return false;
    // Cleared once the header has been split, so a header that cannot be split leaves the caller's
    // tracks untouched.
    tracks = HlsTracks{};
    if (parts.avcSequenceHeader) {
        // The result is not needed: a configuration that cannot be read leaves its track empty,
        // and the return value below reports whether either track was found.
        ReadSequenceHeader(parts.avcSequenceHeader.data, parts.avcSequenceHeader.size, tracks);
    }
    if (parts.audioSequenceHeader) {
        ReadSequenceHeader(parts.audioSequenceHeader.data, parts.audioSequenceHeader.size, tracks);
    }
    // VP9's picture size is not in its record: onMetaData has it.
    double width = 0, height = 0;
    // Both numbers must be present, positive and below 65536 before either is stored, so the size
    // is replaced as a pair or not at all.
    if (tracks.video && tracks.video->width == 0 && parts.metadata &&
        MetadataNumber(parts.metadata, "width", width) &&
        MetadataNumber(parts.metadata, "height", height) && width > 0 && height > 0 &&
        width < 65536 && height < 65536) {
        tracks.video->width = static_cast<uint32_t>(width);
        tracks.video->height = static_cast<uint32_t>(height);
    }
    // Audio flagged in the file header without an AAC configuration: MP3.
    const bool flaggedAudio = (parts.fileHeader.data[4] & kFlvHasAudio) != 0;
    // Also true when an audio sequence header was there but could not be read.
    tracks.audioLeftOut = flaggedAudio && !tracks.audio;
    return tracks.video || tracks.audio;
}

bool ReadSequenceHeader(const uint8_t* tag, size_t size, HlsTracks& tracks) {
    uint8_t type;
    const uint8_t* body;
    size_t length;
    if (!Body(tag, size, type, body, length) || length < 2) return false;
    uint8_t packetType = 0;
    VideoCodec codec = VideoCodec::H264;
    if (Enhanced(body, length, type, packetType, codec)) {
        // An enhanced tag that is not a sequence start is refused here and never tried as the
        // older layout.
        if (packetType != kFlvExSequenceStart) return false;
        return type == kFlvTagVideo ? TakeEnhancedConfig(codec, body + 5, length - 5, tracks)
                                    : TakeOpusConfig(body + 5, length - 5, tracks);
    }
    if (type == kFlvTagVideo) {
        // Five bytes come before the record: frame type and codec, packet type, and a 3-byte
        // composition time.
        if ((body[0] & 0x0F) != kCodecAvc || body[1] != kPacketConfig || length < 5) return false;
        return TakeAvcConfig(body + 5, length - 5, tracks);
    }
    if (type == kFlvTagAudio) {
        if ((body[0] >> 4) != kSoundAac || body[1] != kPacketConfig) return false;
        return TakeAacConfig(body + 2, length - 2, tracks);
    }
    return false;
}

bool ReadFlvSample(const uint8_t* tag, size_t size, FlvSample& sample) {
    uint8_t type;
    const uint8_t* body;
    size_t length;
    if (!Body(tag, size, type, body, length) || length < 2) return false;
    uint8_t packetType = 0;
    VideoCodec codec = VideoCodec::H264;
    if (Enhanced(body, length, type, packetType, codec)) {
        // CodedFramesX is accepted for video alone; sequence starts and other packet types carry
        // no sample.
        if (packetType != kFlvExCodedFrames &&
            !(type == kFlvTagVideo && packetType == kFlvExCodedFramesX)) {
            return false;
        }
        size_t at = 5;
        sample.video = type == kFlvTagVideo;
        // The top bit is the enhanced flag, so the mask drops it: 91 in hex gives 9, then 1, a key
        // frame. Audio samples always count as key frames.
        sample.keyFrame = !sample.video || ((body[0] >> 4) & 0x07) == kFrameTypeKey;
        sample.compositionMs = 0;
        // Just this combination has a 3-byte composition time before the data; otherwise the
        // payload starts right after the FourCC with an offset of 0.
        if (sample.video && codec == VideoCodec::Hevc && packetType == kFlvExCodedFrames) {
            if (length < 8) return false;
            const uint32_t ct = (uint32_t{body[5]} << 16) | (uint32_t{body[6]} << 8) | body[7];
            // Shifting up and back down copies the sign bit: FF FF D8 becomes -40.
            sample.compositionMs = static_cast<int32_t>(ct << 8) >> 8;  // SI24
            at = 8;
        }
        sample.data = body + at;
        sample.size = static_cast<uint32_t>(length - at);
        return true;
    }
    if (type == kFlvTagVideo) {
        // Sequence headers and end-of-sequence tags fail the packet type test, so they never
        // become samples.
        if ((body[0] & 0x0F) != kCodecAvc || body[1] != kPacketMedia || length < 5) return false;
        sample.video = true;
        sample.keyFrame = (body[0] >> 4) == kFrameTypeKey;
        const uint32_t ct = (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 8) | body[4];
        sample.compositionMs = static_cast<int32_t>(ct << 8) >> 8;  // SI24
        sample.data = body + 5;
        sample.size = static_cast<uint32_t>(length - 5);
        return true;
    }
    if (type == kFlvTagAudio) {
        if ((body[0] >> 4) != kSoundAac || body[1] != kPacketMedia) return false;
        sample.video = false;
        sample.keyFrame = true;
        sample.compositionMs = 0;
        // AAC has two bytes before the frame, the sound flags and the packet type.
        sample.data = body + 2;
        sample.size = static_cast<uint32_t>(length - 2);
        return true;
    }
    return false;
}

// Takes the MP3 tags that ReadFlvSample refuses. MP3 has no packet type byte, so the frame starts
// after the one byte of sound flags, and the length check ensures at least one byte of data.
bool ReadMp3Frame(const uint8_t* tag, size_t size, FlvSample& sample) {
    uint8_t type;
    const uint8_t* body;
    size_t length;
    if (!Body(tag, size, type, body, length) || length < 2) return false;
    if (type != kFlvTagAudio || (body[0] >> 4) != kSoundMp3) return false;
    sample.video = false;
    sample.keyFrame = true;
    sample.compositionMs = 0;
    sample.data = body + 1;
    sample.size = static_cast<uint32_t>(length - 1);
    return true;
}

}  // namespace flvtool
