/*
 * Cuts ADTS and MP3 byte streams into the frames that FLV audio tags carry, and derives the
 * stream's rate, flags and sequence header from frame headers. AudioScanner::Next does one step
 * per call: it leaves out tags, reads a header, checks that the whole frame is in the window, and
 * hands it out; the caller keeps the position and moves on by consumed. The switch started_
 * divides its behaviour: before the first accepted frame unknown bytes are skipped, after it they
 * are an error. ParseAdts and ParseMp3 run the same scanner over a complete buffer, and their
 * frames point into that buffer instead of copying it.
 */
#include "input/audio.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace flvtool {
namespace {

// Indexed by samplingFrequencyIndex; ReadAdtsHeader refuses 13 and above, which keeps lookups
// inside the table.
const uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

std::string At(size_t offset) { return " at byte " + std::to_string(offset); }

// The mask leaves out the MPEG version bit (0x08) and the CRC bit (0x01), so FF F0, FF F1, FF F8
// and FF F9 all pass. The layer bits must be 00, which is what tells ADTS from MP3.
bool IsAdtsSync(const uint8_t* p) { return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; }

// Frame sync and a layer other than the reserved 00 (which is ADTS).
bool IsMpegAudioSync(const uint8_t* p) {
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x06) != 0;
}

// Whole length of an ID3v2 tag at the start of data, or 0 when there is none. The result is what
// the tag announces and may be larger than size. Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so
// 267 with the tag header.
size_t Id3v2Size(const uint8_t* data, size_t size) {
    if (size < 10 || std::memcmp(data, "ID3", 3) != 0) return 0;
    // Syncsafe size: 7 bits per byte.
    const size_t body = size_t{data[6] & 0x7Fu} << 21 | size_t{data[7] & 0x7Fu} << 14 |
                        size_t{data[8] & 0x7Fu} << 7 | size_t{data[9] & 0x7Fu};
    // The announced size counts neither the 10-byte header nor the optional 10-byte footer, so
    // both are added.
    const size_t footer = (data[5] & 0x10) ? 10 : 0;
    return 10 + body + footer;
}

}  // namespace

AudioCodec DetectAudio(const uint8_t* data, size_t size) {
    // Behind an ID3v2 tag may be MP3 or, in HLS packed audio, ADTS; when the
    // tag is larger than what is looked at, MP3 is the likely one.
    const size_t skip = Id3v2Size(data, size);
    // Two bytes behind the tag are needed for a sync test. Returning here also keeps the
    // subtraction below from wrapping when the tag is longer than the data.
    if (skip > 0 && skip + 2 > size) return AudioCodec::Mp3;
    data += skip;
    size -= skip;
    if (size >= 2 && IsAdtsSync(data)) return AudioCodec::Aac;
    if (size >= 2 && IsMpegAudioSync(data)) return AudioCodec::Mp3;
    return AudioCodec::None;
}

// Fields are stored before they are checked, so h is meaningful only when this returns true. It
// then also holds that the payload is not empty and that the frame fits in left.
bool ReadAdtsHeader(const uint8_t* p, size_t left, size_t pos, AdtsHeader& h, std::string& error) {
    if (left < 7) {
        error = "truncated ADTS header" + At(static_cast<size_t>(pos));
        return false;
    }
    if (!IsAdtsSync(p)) {
        error = "no ADTS frame header" + At(static_cast<size_t>(pos));
        return false;
    }
    const bool crc = (p[1] & 0x01) == 0;  // protection_absent = 0
    h.profile = p[2] >> 6;
    h.rateIndex = (p[2] >> 2) & 0x0F;
    // The three channel bits straddle two bytes. With p[2] = 0x50 and p[3] = 0x80 the profile is
    // 1, the rate index 4 (44100 Hz) and the channel configuration 2.
    h.channels = (p[2] & 0x01u) << 2 | p[3] >> 6;
    // 13 bits over three bytes: 0x80, 0x2E, 0x7F give 0 + 46 * 8 + 3 = 371 bytes, header included.
    h.frameLength = size_t{p[3] & 0x03u} << 11 | size_t{p[4]} << 3 | size_t{p[5]} >> 5;
    const uint32_t blocks = (p[6] & 0x03u) + 1;  // number_of_raw_data_blocks_in_frame + 1
    h.headerSize = crc ? 9 : 7;
    if (h.rateIndex >= 13) {
        error = "ADTS header with a reserved sampling rate" + At(static_cast<size_t>(pos));
        return false;
    }
    // Configuration 0 puts the channel layout inside the payload, so the header alone is not
    // enough to build the AudioSpecificConfig.
    if (h.channels == 0) {
        error = "ADTS header without a channel configuration" + At(static_cast<size_t>(pos)) +
                " (a program config element is not supported)";
        return false;
    }
    // Each further block would add 1024 samples, while the stream is described with a fixed 1024
    // per frame.
    if (blocks != 1) {
        error = "ADTS frame with " + std::to_string(blocks) + " raw data blocks" +
                At(static_cast<size_t>(pos)) + " (one per frame is supported)";
        return false;
    }
    if (h.frameLength <= h.headerSize) {
        error = "ADTS frame length " + std::to_string(h.frameLength) + " too small" +
                At(static_cast<size_t>(pos));
        return false;
    }
    if (h.frameLength > left) {
        error = "truncated ADTS frame" + At(static_cast<size_t>(pos)) + " (" +
                std::to_string(h.frameLength) + " bytes announced, " + std::to_string(left) +
                " left)";
        return false;
    }
    return true;
}

std::vector<uint8_t> AacSequenceHeader(const AdtsHeader& h) {
    // AudioSpecificConfig: audioObjectType(5) samplingFrequencyIndex(4)
    // channelConfiguration(4) frameLengthFlag, dependsOnCoreCoder, extensionFlag.
    const uint32_t objectType = h.profile + 1;
    // The 13 bits sit at the top of a 16-bit word and the three flags stay 0. Profile 1, rate
    // index 4 and 2 channels give 0x1000 + 0x200 + 0x10 = 0x1210, so the body is AF 00 12 10.
    const uint32_t config = objectType << 11 | h.rateIndex << 7 | h.channels << 3;
    return {0xAF, 0x00, static_cast<uint8_t>(config >> 8), static_cast<uint8_t>(config)};
}

// Needs a header that ReadAdtsHeader accepted, since the index is not checked here.
uint32_t AdtsSampleRate(const AdtsHeader& h) { return kAdtsRates[h.rateIndex]; }

namespace {

// Layer III frame header; false for anything else.
bool ParseMpegHeader(const uint8_t* p, MpegHeader& h, std::string& why) {
    // Layer III bit rates in kbit/s, this table for MPEG-1 and the next for MPEG-2 and 2.5. Entry
    // 0 stands for free format, which is refused before the lookup.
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
    // Layer bits count downwards: 3 is layer I, 2 is layer II, 1 is layer III. The sync test has
    // already ruled out 0, so the message names layer 1 or 2.
    if (layerBits != 1) {
        why =
            "MPEG audio layer " + std::to_string(4 - layerBits) + " (only layer III is supported)";
        return false;
    }
    const uint32_t bitrateIndex = p[2] >> 4;
    const uint32_t rateIndex = (p[2] >> 2) & 3;
    // A free-format header does not state its bit rate, so the frame size could not be computed
    // from it.
    if (bitrateIndex == 0) {
        why = "free-format MP3 is not supported";
        return false;
    }
    // Besides being reserved, these values would index past the ends of the tables.
    if (bitrateIndex == 15 || rateIndex == 3) {
        why = "MP3 frame header with a reserved bit rate or sample rate";
        return false;
    }
    h.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    const uint32_t divisor = h.version == 1 ? 1 : h.version == 2 ? 2 : 4;
    h.sampleRate = kSampleRates[rateIndex] / divisor;
    const uint32_t kbps = h.version == 1 ? kRates1[bitrateIndex] : kRates2[bitrateIndex];
    const uint32_t padding = (p[2] >> 1) & 1;
    h.channels = (p[3] >> 6) == 3 ? 1 : 2;
    h.samples = h.version == 1 ? 1152 : 576;
    // A frame holds samples / 8 * bit rate / sample rate bytes, hence 144 or 72 times 1000. MPEG-1
    // at 128 kbit/s and 44100 Hz gives 18432000 / 44100 = 417 after truncation, and 418 when the
    // padding bit is set.
    h.frameSize = (h.version == 1 ? 144000 : 72000) * size_t{kbps} / h.sampleRate + padding;
    h.crc = (p[1] & 1) == 0;
    h.sideInfo = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    return true;
}

// A Xing/Info (LAME) or VBRI header frame describes the file and holds no
// audio.
bool IsInfoFrame(const uint8_t* p, const MpegHeader& h) {
    // The marker stands right behind the side information: at 4 + 32 = 36 for MPEG-1 stereo
    // without a CRC, at 4 + 17 = 21 for mono. The comparisons are bounded by frameSize only, so
    // the whole frame must be readable at p.
    const size_t xing = 4 + (h.crc ? 2 : 0) + h.sideInfo;
    if (xing + 4 <= h.frameSize &&
        (std::memcmp(p + xing, "Xing", 4) == 0 || std::memcmp(p + xing, "Info", 4) == 0)) {
        return true;
    }
    // VBRI stands at a fixed offset of 36, whatever the channel mode.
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

// 44100 Hz stereo gives 0x20 + 0x0C + 0x02 + 1 = 0x2F, and 22050 Hz mono gives 0x2A.
uint8_t Mp3FlvFlags(uint32_t sampleRate, uint32_t channels) {
    // SoundFormat 2 (MP3), SoundSize 16 bit, SoundType mono or stereo.
    return static_cast<uint8_t>(0x20 | SoundRateBits(sampleRate) << 2 | 0x02 |
                                (channels == 2 ? 1 : 0));
}

AudioScanner::Step AudioScanner::Next(const uint8_t* p, size_t avail, bool atEnd, uint64_t pos,
                                      AudioFrame& frame, size_t& consumed, size_t& want,
                                      std::string& error) {
    consumed = 0;
    want = 0;
    const size_t headerNeed = codec_ == AudioCodec::Aac ? 9 : 4;
    if (avail == 0) return atEnd ? Step::End : More(headerNeed, want);
    // Tags come before the header check because none of them begins with 0xFF: after the first
    // frame they would otherwise be reported as a broken stream.
    if (const auto step = SkipTags(p, avail, atEnd, pos, consumed, want, error)) return *step;
    if (avail < headerNeed && !atEnd) return More(headerNeed, want);
    // At the end of the stream 7 ADTS bytes will do, as the header fields end at p[6].
    if (avail < (codec_ == AudioCodec::Aac ? 7 : 4)) {
        return atEnd ? Cut(p, avail, pos, error) : More(headerNeed, want);
    }
    size_t frameSize = 0, payloadOffset = 0;
    std::string why;
    bool ok = false;
    // Two kinds of failure: false means a valid header that changes the format, which is fatal,
    // while ok == false means no usable header, which is forgiven until the first frame has been
    // accepted.
    if (!ReadHeader(p, pos, ok, frameSize, payloadOffset, why, error)) return Step::Error;
    if (!ok) {
        if (started_) {
            error = why + At(static_cast<size_t>(pos));
            return Step::Error;
        }
        return SkipToSync(p, avail, pos, why, consumed, error);
    }
    // A frame is given out as a pointer into the window, so all of it has to be there first.
    if (frameSize > avail) {
        if (atEnd) return Cut(p, avail, pos, error);
        return More(frameSize, want);
    }
    if (!started_) {
        if (const auto step = Start(p, avail, atEnd, frameSize, headerNeed, consumed, want)) {
            return *step;
        }
    }
    // payloadOffset stays 0 for MP3, which keeps its header; for ADTS it drops the 7 or 9 header
    // bytes.
    frame = {p + payloadOffset, frameSize - payloadOffset};
    consumed = frameSize;
    return Step::Frame;
}

// Tags that are not audio: an ID3v2 tag in front (MP3 files, HLS packed
// audio), ID3v1 (128 bytes, "TAG") and APEv2 ("APETAGEX") at the end.
std::optional<AudioScanner::Step> AudioScanner::SkipTags(const uint8_t* p, size_t avail, bool atEnd,
                                                         uint64_t pos, size_t& consumed,
                                                         size_t& want, std::string& error) {
    if (!started_ && avail >= 3 && std::memcmp(p, "ID3", 3) == 0) {
        // Below ten bytes Id3v2Size returns 0, and the step would skip nothing.
        if (avail < 10) return atEnd ? Cut(p, avail, pos, error) : More(10, want);
        // A tag can run past the window, so consumed may be larger than avail. It is not added to
        // skippedLead_, so a frame right behind the tag needs no confirmation by a second one.
        consumed = Id3v2Size(p, avail);
        warnings.push_back("left out an ID3v2 tag of " + std::to_string(consumed) + " bytes" +
                           At(static_cast<size_t>(pos)));
        return Step::Skip;
    }
    if (started_ && avail >= 3 && std::memcmp(p, "TAG", 3) == 0) {
        // One byte more than the tag is asked for: if it arrives, these 128 bytes are not the last
        // ones and so are no ID3v1 tag.
        if (!atEnd && avail <= 128) return More(129, want);
        if (atEnd && avail == 128) {
            consumed = avail;
            return Step::Skip;
        }
    }
    if (avail >= 8 && std::memcmp(p, "APETAGEX", 8) == 0) {
        // The tag's own size is not read. The window grows until the end of the stream is in
        // sight, and then all that is left is dropped, including an ID3v1 tag behind it.
        if (!atEnd) return More(avail + 4096, want);
        warnings.push_back("left out an APEv2 tag" + At(static_cast<size_t>(pos)));
        consumed = avail;
        return Step::Skip;
    }
    return std::nullopt;
}

// The frame header at `p`: `ok` with the frame's size and where its payload
// starts, or not a header (`why`). The first one sets the stream's format;
// a later one that changes it is an error (false).
bool AudioScanner::ReadHeader(const uint8_t* p, uint64_t pos, bool& ok, size_t& frameSize,
                              size_t& payloadOffset, std::string& why, std::string& error) {
    if (codec_ == AudioCodec::Aac) {
        AdtsHeader h{};
        // (The frame length is checked against what is there by the caller.)
        ok = ReadAdtsHeader(p, SIZE_MAX, static_cast<size_t>(pos), h, why);
        if (!ok) return true;
        frameSize = h.frameLength;
        payloadOffset = h.headerSize;
        // Until started_ is set, each header read replaces these values, so a candidate that Start
        // turns down leaves nothing behind.
        if (!started_) {
            adts_ = h;
            stream.samplesPerFrame = 1024;
            stream.sampleRate = AdtsSampleRate(h);
            // Channel configuration 7 means 7.1, which is eight channels; 1 to 6 equal their
            // channel count.
            stream.channels = h.channels == 7 ? 8 : h.channels;
            stream.flvFlags = kFlvAacFlags;
            stream.sequenceHeader = AacSequenceHeader(h);
        } else if (h.profile != adts_.profile || h.rateIndex != adts_.rateIndex ||
                   h.channels != adts_.channels) {
            error =
                "ADTS stream changes its profile, rate or channels" + At(static_cast<size_t>(pos));
            return false;
        }
        return true;
    }
    MpegHeader h{};
    ok = ParseMpegHeader(p, h, why);
    if (!ok) return true;
    frameSize = h.frameSize;
    if (!started_) {
        stream.sampleRate = h.sampleRate;
        stream.samplesPerFrame = h.samples;
        stream.channels = h.channels;
        stream.flvFlags = Mp3FlvFlags(h.sampleRate, h.channels);
        mp3_ = h;
    } else if (h.sampleRate != stream.sampleRate || h.samples != stream.samplesPerFrame) {
        error = "MP3 stream changes its sample rate or version" + At(static_cast<size_t>(pos));
        return false;
    }
    return true;
}

// Before the first frame, bytes that are no header: a capture cut
// mid-frame at its start, skipped to the next sync (up to a bound).
AudioScanner::Step AudioScanner::SkipToSync(const uint8_t* p, size_t avail, uint64_t pos,
                                            const std::string& why, size_t& consumed,
                                            std::string& error) {
    if (firstProblem.empty()) firstProblem = why + At(static_cast<size_t>(pos));
    // The search starts one byte on, so each skip makes progress. An 0xFF in the last byte is
    // kept, so a sync split between two windows is still found.
    const uint8_t* sync = static_cast<const uint8_t*>(std::memchr(p + 1, 0xFF, avail - 1));
    consumed = sync != nullptr ? static_cast<size_t>(sync - p) : avail;
    skippedLead_ += consumed;
    if (skippedLead_ > kMaxLeadingBytes) {
        error = "no " + std::string(codec_ == AudioCodec::Aac ? "ADTS" : "MP3") +
                " frame in the first " + std::to_string(kMaxLeadingBytes >> 20) + " MiB";
        return Step::Error;
    }
    return Step::Skip;
}

// The first whole frame: after junk it counts only when another frame (or
// the end) follows it; an MP3 Xing/Info or VBRI frame describes the file
// and holds no audio.
std::optional<AudioScanner::Step> AudioScanner::Start(const uint8_t* p, size_t avail, bool atEnd,
                                                      size_t frameSize, size_t headerNeed,
                                                      size_t& consumed, size_t& want) {
    // Confirming a frame after junk takes the bytes behind it, so the window must reach past its
    // end.
    if (skippedLead_ != 0 && frameSize + headerNeed > avail && !atEnd) {
        return More(frameSize + headerNeed, want);
    }
    // FF and three set bits turn up by chance inside audio data. If no sync follows the candidate,
    // only one byte is dropped, because the real frame may begin within the false one.
    if (skippedLead_ != 0 && frameSize + 2 <= avail &&
        !(p[frameSize] == 0xFF && (p[frameSize + 1] & 0xE0) == 0xE0)) {
        consumed = 1;
        ++skippedLead_;
        return Step::Skip;
    }
    if (skippedLead_ != 0) {
        warnings.push_back("skipped " + std::to_string(skippedLead_) +
                           " bytes before the first whole frame");
    }
    // Set before the info frame test, so an info frame counts as the start and what follows it is
    // held to the strict rules.
    started_ = true;
    if (codec_ == AudioCodec::Mp3 && IsInfoFrame(p, mp3_)) {
        consumed = frameSize;
        return Step::Skip;
    }
    return std::nullopt;
}

// Handles a remainder too short for a header or its frame at the end of the stream. It needs at
// least one byte. A cut frame gives End and not Error, so the frames already handed out stay good.
AudioScanner::Step AudioScanner::Cut(const uint8_t* p, size_t avail, uint64_t pos,
                                     std::string& error) {
    // A cut frame begins with a frame sync; anything else is not audio.
    const bool sync = p[0] == 0xFF && (avail < 2 || (p[1] & 0xE0) == 0xE0);
    if (started_ && !sync) {
        error = std::string("no ") + (codec_ == AudioCodec::Aac ? "ADTS" : "MP3") +
                " frame header" + At(static_cast<size_t>(pos));
        return Step::Error;
    }
    if (!started_ && firstProblem.empty()) {
        firstProblem = std::string("truncated ") + (codec_ == AudioCodec::Aac ? "ADTS" : "MP3") +
                       " frame" + At(static_cast<size_t>(pos));
    }
    if (started_) {
        warnings.push_back("left out a cut last frame of " + std::to_string(avail) + " bytes" +
                           At(static_cast<size_t>(pos)));
    }
    return Step::End;
}

// want is the total size the window must have, not the number of bytes to add.
AudioScanner::Step AudioScanner::More(size_t need, size_t& want) {
    want = need;
    return Step::More;
}

namespace {

// Passes atEnd as true, so Next does not answer More, and each Skip or Frame consumes at least one
// byte, which ends the loop. out is written only on success, and its frames are valid only as long
// as data is.
bool ParseWhole(AudioCodec codec, const uint8_t* data, size_t size, AudioStream& out,
                std::string& error) {
    AudioScanner scanner(codec);
    std::vector<AudioFrame> frames;
    for (size_t pos = 0;;) {
        AudioFrame frame{};
        size_t consumed = 0, want = 0;
        const auto step =
            scanner.Next(data + pos, size - pos, true, pos, frame, consumed, want, error);
        if (step == AudioScanner::Step::Error) return false;
        if (step == AudioScanner::Step::End) break;
        if (step == AudioScanner::Step::Frame) frames.push_back(frame);
        // Clamped because an ID3v2 tag may announce more bytes than there are; the next call then
        // sees none left and returns End.
        pos += std::min(consumed, size - pos);
    }
    if (frames.empty()) {
        error = codec == AudioCodec::Aac ? "no ADTS frames" : "no MP3 audio frames";
        if (!scanner.firstProblem.empty()) error += " (" + scanner.firstProblem + ")";
        return false;
    }
    // The stream is moved first: its own frames and warnings are empty and would overwrite the
    // collected ones if it came last.
    out = std::move(scanner.stream);
    out.frames = std::move(frames);
    out.warnings = std::move(scanner.warnings);
    return true;
}

}  // namespace

bool ParseAdts(const uint8_t* data, size_t size, AudioStream& out, std::string& error) {
    return ParseWhole(AudioCodec::Aac, data, size, out, error);
}

bool ParseMp3(const uint8_t* data, size_t size, AudioStream& out, std::string& error) {
    return ParseWhole(AudioCodec::Mp3, data, size, out, error);
}

}  // namespace flvtool
