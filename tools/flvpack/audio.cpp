/*
 * Recognises AAC in ADTS framing and MP3, and cuts either into the frames and stream parameters
 * that FLV audio tags need. Both parsers reset the result, then step through the buffer by the
 * length each frame header announces, and stop at the first bad header with an error that names
 * its byte offset. The first frame fixes the stream's parameters, and later frames must agree with
 * it. AAC frames lose their ADTS header, whose settings move into one sequence header, while MP3
 * frames are kept whole.
 */
#include "audio.h"

#include <cstring>

namespace flvtool {
namespace {

// Indexed by the header's sampling frequency index, for example 4 for 44100. ReadAdtsHeader
// rejects 13 and above, which keeps AdtsSampleRate inside the table.
const uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

std::string At(size_t offset) { return " at byte " + std::to_string(offset); }

// The mask demands the 12 sync bits and layer 00, and ignores the MPEG version and CRC bits. FF F1
// and FF F9 pass; FF FB, an MP3 header, gives F2 and fails. Two bytes must be readable.
bool IsAdtsSync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

// Frame sync and a layer other than the reserved 00 (which is ADTS).
bool IsMpegAudioSync(const uint8_t* p) {
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x06) != 0;
}

// Returns the length of the whole tag, or 0 if there is none. Size bytes 00 00 02 01 mean 2 * 128
// + 1 = 257, so the result is 267. It can exceed the buffer, which the caller has to check.
size_t Id3v2Size(const uint8_t* data, size_t size) {
    if (size < 10 || std::memcmp(data, "ID3", 3) != 0) return 0;
    // Syncsafe size: 7 bits per byte.
    const size_t body = size_t{data[6] & 0x7Fu} << 21 | size_t{data[7] & 0x7Fu} << 14 |
                        size_t{data[8] & 0x7Fu} << 7 | size_t{data[9] & 0x7Fu};
    // The tag's size field counts neither the 10-byte header nor the optional 10-byte footer.
    const size_t footer = (data[5] & 0x10) ? 10 : 0;
    return 10 + body + footer;
}

}  // namespace

// Looks only at the start of the data; whether the frames are valid is left to the parsers. The
// two sync tests cannot both match, since ADTS needs layer bits of zero and MPEG audio needs them
// nonzero.
AudioCodec DetectAudio(const uint8_t* data, size_t size) {
    const size_t skip = Id3v2Size(data, size);
    if (skip > 0) return AudioCodec::Mp3;
    if (size >= 2 && IsAdtsSync(data)) return AudioCodec::Aac;
    if (size >= 2 && IsMpegAudioSync(data)) return AudioCodec::Mp3;
    return AudioCodec::None;
}

// Reads the header at p, with left bytes available from there; pos serves the messages only. On
// failure h may already be partly filled.
bool ReadAdtsHeader(const uint8_t* p, size_t left, size_t pos, AdtsHeader& h, std::string& error) {
    if (left < 7) {
        error = "truncated ADTS header" + At(pos);
        return false;
    }
    if (!IsAdtsSync(p)) {
        error = "no ADTS frame header" + At(pos);
        return false;
    }
    const bool crc = (p[1] & 0x01) == 0;  // protection_absent = 0
    h.profile = p[2] >> 6;
    h.rateIndex = (p[2] >> 2) & 0x0F;
    h.channels = (p[2] & 0x01u) << 2 | p[3] >> 6;
    // The 13-bit length spans three bytes and includes the header. With p[3] = 0x80, p[4] = 0x2E
    // and p[5] = 0x7F it is 0 + 368 + 3 = 371.
    h.frameLength = size_t{p[3] & 0x03u} << 11 | size_t{p[4]} << 3 | size_t{p[5]} >> 5;
    const uint32_t blocks = (p[6] & 0x03u) + 1;  // number_of_raw_data_blocks_in_frame + 1
    h.headerSize = crc ? 9 : 7;
    if (h.rateIndex >= 13) {
        error = "ADTS header with a reserved sampling rate" + At(pos);
        return false;
    }
    if (h.channels == 0) {
        error = "ADTS header without a channel configuration" + At(pos) +
                " (a program config element is not supported)";
        return false;
    }
    if (blocks != 1) {
        error = "ADTS frame with " + std::to_string(blocks) + " raw data blocks" + At(pos) +
                " (one per frame is supported)";
        return false;
    }
    // Guarantees at least one payload byte, so the subtraction in ParseAdts cannot wrap and its
    // loop always moves forward.
    if (h.frameLength <= h.headerSize) {
        error = "ADTS frame length " + std::to_string(h.frameLength) + " too small" + At(pos);
        return false;
    }
    if (h.frameLength > left) {
        error = "truncated ADTS frame" + At(pos) + " (" + std::to_string(h.frameLength) +
                " bytes announced, " + std::to_string(left) + " left)";
        return false;
    }
    return true;
}

std::vector<uint8_t> AacSequenceHeader(const AdtsHeader& h) {
    // AudioSpecificConfig: audioObjectType(5) samplingFrequencyIndex(4)
    // channelConfiguration(4) frameLengthFlag, dependsOnCoreCoder, extensionFlag.
    const uint32_t objectType = h.profile + 1;
    // Profile 1 (AAC LC), rate index 4 and 2 channels give 2 << 11 | 4 << 7 | 2 << 3 = 0x1210, so
    // the result is AF 00 12 10.
    const uint32_t config = objectType << 11 | h.rateIndex << 7 | h.channels << 3;
    return {0xAF, 0x00, static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)};
}

uint32_t AdtsSampleRate(const AdtsHeader& h) { return kAdtsRates[h.rateIndex]; }

bool ParseAdts(const uint8_t* data, size_t size, AudioStream& out, std::string& error) {
    out = AudioStream{};
    // One raw data block holds 1024 samples; this count holds because ReadAdtsHeader refuses
    // frames with more than one block.
    out.samplesPerFrame = 1024;
    AdtsHeader first{};
    for (size_t pos = 0; pos < size;) {
        AdtsHeader h{};
        if (!ReadAdtsHeader(data + pos, size - pos, pos, h, error)) return false;
        if (out.frames.empty()) {
            first = h;
        } else if (h.profile != first.profile || h.rateIndex != first.rateIndex ||
                   h.channels != first.channels) {
            // A single sequence header describes the whole stream, so a change midway could not be
            // expressed.
            error = "ADTS stream changes its profile, rate or channels" + At(pos);
            return false;
        }
        out.frames.push_back({data + pos + h.headerSize, h.frameLength - h.headerSize});
        pos += h.frameLength;
    }
    if (out.frames.empty()) {
        error = "no ADTS frames";
        return false;
    }
    out.sampleRate = AdtsSampleRate(first);
    // Configurations 1 to 6 equal the channel count, but 7 stands for eight channels. The sequence
    // header keeps the raw 7.
    out.channels = first.channels == 7 ? 8 : first.channels;
    out.flvFlags = kFlvAacFlags;
    out.sequenceHeader = AacSequenceHeader(first);
    return true;
}

namespace {

struct MpegHeader {
    uint32_t sampleRate;
    uint32_t samples;
    uint32_t channels;
    size_t frameSize;
    size_t sideInfo;  // bytes of side information after the header (and CRC)
    bool crc;
    int version;  // 1: MPEG-1, 2: MPEG-2, 25: MPEG-2.5
};

// Layer III frame header; false for anything else.
bool ParseMpegHeader(const uint8_t* p, MpegHeader& h, std::string& why) {
    // Bit rates in kbit/s for layer III, MPEG-1 here and MPEG-2 and 2.5 below. Indexes 0 and 15
    // are rejected before the lookup, so entry 0 is never used and 15 entries are enough.
    static const uint32_t kRates1[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                         112, 128, 160, 192, 224, 256, 320};
    static const uint32_t kRates2[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                         64, 80, 96, 112, 128, 144, 160};
    static const uint32_t kSampleRates[3] = {44100, 48000, 32000};
    if (!IsMpegAudioSync(p)) {
        why = "no MP3 frame header";
        return false;
    }
    const uint32_t versionBits = (p[1] >> 3) & 3;
    const uint32_t layerBits = (p[1] >> 1) & 3;
    if (versionBits == 1) {
        why = "MPEG audio header with a reserved version";
        return false;
    }
    if (layerBits != 1) {
        // The layer bits count backwards: 3 is layer I, 2 is layer II and 1 is layer III.
        why =
            "MPEG audio layer " + std::to_string(4 - layerBits) + " (only layer III is supported)";
        return false;
    }
    const uint32_t bitrateIndex = p[2] >> 4;
    const uint32_t rateIndex = (p[2] >> 2) & 3;
    if (bitrateIndex == 0) {
        why = "free-format MP3 is not supported";
        return false;
    }
    if (bitrateIndex == 15 || rateIndex == 3) {
        why = "MP3 frame header with a reserved bit rate or sample rate";
        return false;
    }
    h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    // MPEG-2 halves the MPEG-1 sample rates and MPEG-2.5 quarters them: 44100, 22050, 11025.
    const uint32_t divisor = h.version == 1 ? 1 : h.version == 2 ? 2 : 4;
    h.sampleRate = kSampleRates[rateIndex] / divisor;
    const uint32_t kbps = h.version == 1 ? kRates1[bitrateIndex] : kRates2[bitrateIndex];
    const uint32_t padding = (p[2] >> 1) & 1;
    h.channels = (p[3] >> 6) == 3 ? 1 : 2;
    h.samples = h.version == 1 ? 1152 : 576;
    // 144000 is 1152 samples / 8 bits * 1000. At 128 kbit/s and 44100 Hz the division truncates to
    // 417, and the padding bit makes it 418; the padding must be added after the division.
    h.frameSize = (h.version == 1 ? 144000 : 72000) * size_t{kbps} / h.sampleRate + padding;
    h.crc = (p[1] & 1) == 0;
    h.sideInfo = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    return true;
}

// A Xing/Info (LAME) or VBRI header frame describes the file and holds no
// audio.
bool IsInfoFrame(const uint8_t* p, const MpegHeader& h) {
    // The Xing mark follows the side information: at 4 + 32 = 36 for MPEG-1 stereo without CRC.
    // The size test keeps the comparison inside the frame, which ParseMp3 has already found to fit
    // the buffer.
    const size_t xing = 4 + (h.crc ? 2 : 0) + h.sideInfo;
    if (xing + 4 <= h.frameSize &&
        (std::memcmp(p + xing, "Xing", 4) == 0 || std::memcmp(p + xing, "Info", 4) == 0)) {
        return true;
    }
    return 36 + 4 <= h.frameSize && std::memcmp(p + 36, "VBRI", 4) == 0;
}

// FLV's SoundRate has 5.5, 11, 22 and 44 kHz. MP3 decoders take the rate from
// the frame headers, so other rates are flagged with the nearest class, as
// FFmpeg flags 48 kHz MP3 as 44 kHz.
uint8_t SoundRateBits(uint32_t rate) {
    if (rate >= 32000) return 3;
    if (rate >= 16000) return 2;
    return 1;
}

}  // namespace

// 44100 Hz stereo gives 0x20 | 3 << 2 | 0x02 | 1 = 0x2F, and 22050 Hz mono gives 0x2A.
uint8_t Mp3FlvFlags(uint32_t sampleRate, uint32_t channels) {
    // SoundFormat 2 (MP3), SoundSize 16 bit, SoundType mono or stereo.
    return static_cast<uint8_t>(0x20 | SoundRateBits(sampleRate) << 2 | 0x02 |
                                (channels == 2 ? 1 : 0));
}

bool ParseMp3(const uint8_t* data, size_t size, AudioStream& out, std::string& error) {
    out = AudioStream{};
    size_t pos = Id3v2Size(data, size);
    if (pos > size) {
        error = "truncated ID3v2 tag";
        return false;
    }
    bool first = true;
    while (pos < size) {
        const uint8_t* p = data + pos;
        const size_t left = size - pos;
        // Has to come before the header parse, which would reject "TAG" as a lost sync. An ID3v1
        // tag is exactly 128 bytes, so it is recognised only when just that much is left.
        if (left == 128 && std::memcmp(p, "TAG", 3) == 0) break;  // ID3v1 at the end
        if (left < 4) {
            error = "truncated MP3 frame header" + At(pos);
            return false;
        }
        MpegHeader h{};
        std::string why;
        if (!ParseMpegHeader(p, h, why)) {
            error = why + At(pos);
            return false;
        }
        if (h.frameSize > left) {
            error = "truncated MP3 frame" + At(pos) + " (" + std::to_string(h.frameSize) +
                    " bytes announced, " + std::to_string(left) + " left)";
            return false;
        }
        if (first) {
            first = false;
            out.sampleRate = h.sampleRate;
            out.samplesPerFrame = h.samples;
            out.channels = h.channels;
            // Only the first frame can be an info frame. It still sets the stream's parameters,
            // but it is not stored as audio.
            if (IsInfoFrame(p, h)) {
                pos += h.frameSize;
                continue;
            }
        } else if (h.sampleRate != out.sampleRate || h.samples != out.samplesPerFrame) {
            error = "MP3 stream changes its sample rate or version" + At(pos);
            return false;
        }
        out.frames.push_back({p, h.frameSize});
        pos += h.frameSize;
    }
    if (out.frames.empty()) {
        error = "no MP3 audio frames";
        return false;
    }
    out.flvFlags = Mp3FlvFlags(out.sampleRate, out.channels);
    return true;
}

}  // namespace flvtool
