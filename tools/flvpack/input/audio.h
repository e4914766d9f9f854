// Audio elementary streams that the muxer takes: AAC in ADTS and MP3.
#ifndef FLVPACK_TOOLS_INPUT_AUDIO_H
#define FLVPACK_TOOLS_INPUT_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flvtool {

struct AudioFrame {
    const uint8_t* data;  // what an FLV audio tag carries after its header
    size_t size;
};

enum class AudioCodec { None, Aac, Mp3 };

struct AudioStream {
    std::vector<AudioFrame> frames;
    uint32_t sampleRate = 0;
    uint32_t samplesPerFrame = 0;
    uint32_t channels = 0;
    uint8_t flvFlags = 0;                 // first body byte of every audio tag
    std::vector<uint8_t> sequenceHeader;  // body of the audio sequence-header tag, or empty
    std::vector<std::string> warnings;    // what was left out (tags, a cut last frame)
};

// ADTS: each frame's header is stripped; the sequence header is AF 00 and
// the AudioSpecificConfig built from the first header. On failure returns
// false with a one-line reason.
bool ParseAdts(const uint8_t* data, size_t size, AudioStream& out, std::string& error);

// MPEG audio layer III: frames kept whole (FLV carries them with their
// headers); an ID3v2 tag in front, an ID3v1 tag at the end and a Xing/Info/
// VBRI header frame are left out.
bool ParseMp3(const uint8_t* data, size_t size, AudioStream& out, std::string& error);

// FLV says AAC as SoundFormat 10 with 44 kHz, 16-bit, stereo whatever the
// stream is: decoders take the real values from the AudioSpecificConfig.
constexpr uint8_t kFlvAacFlags = 0xAF;

// The fields of one ADTS frame header that the muxer uses.
struct AdtsHeader {
    uint32_t profile;    // audio object type - 1
    uint32_t rateIndex;  // samplingFrequencyIndex
    uint32_t channels;   // channelConfiguration
    size_t headerSize;   // 7, or 9 with a CRC
    size_t frameLength;  // header included
};

// Reads and checks the ADTS header of the frame at `p`, which has `left`
// bytes to the end of the stream (`pos` names the place in messages).
bool ReadAdtsHeader(const uint8_t* p, size_t left, size_t pos, AdtsHeader& h, std::string& error);
// AF 00 and the AudioSpecificConfig that the header describes.
std::vector<uint8_t> AacSequenceHeader(const AdtsHeader& h);
uint32_t AdtsSampleRate(const AdtsHeader& h);

// The fields of an MPEG audio layer III frame header that the muxer uses.
struct MpegHeader {
    uint32_t sampleRate;
    uint32_t samples;
    uint32_t channels;
    size_t frameSize;
    size_t sideInfo;  // bytes of side information after the header (and CRC)
    bool crc;
    int version;  // 1: MPEG-1, 2: MPEG-2, 25: MPEG-2.5
};

// The flags byte of MP3 audio tags.
uint8_t Mp3FlvFlags(uint32_t sampleRate, uint32_t channels);

// Looks at the first bytes: ADTS, MP3, or neither.
AudioCodec DetectAudio(const uint8_t* data, size_t size);

// Frames of an ADTS or MP3 stream, one at a time, from a window of bytes
// that may grow as the stream is read. Tags are left out (ID3v2 in front,
// ID3v1 and APEv2 at the end), so are bytes before the first whole frame
// (a capture cut mid-frame) and a cut last frame, each with a warning.
class AudioScanner {
public:
    explicit AudioScanner(AudioCodec codec) : codec_(codec) {}
    enum class Step { Frame, Skip, More, End, Error };
    // `p` and `avail`: the unread bytes, at offset `pos` of the stream;
    // `atEnd`: none follow them. Frame: `frame` lies in them; Skip: bytes
    // left out; in both the caller moves on by `consumed`. More: call again
    // with at least `want` bytes.
    Step Next(const uint8_t* p, size_t avail, bool atEnd, uint64_t pos, AudioFrame& frame,
              size_t& consumed, size_t& want, std::string& error);
    // From the first frame on: rate, frame length, flags, sequence header.
    AudioStream stream;
    std::vector<std::string> warnings;
    // Why the first bytes held no frame, for the message when none follows.
    std::string firstProblem;
    static constexpr size_t kMaxLeadingBytes = size_t{4} << 20;

private:
    std::optional<Step> SkipTags(const uint8_t* p, size_t avail, bool atEnd, uint64_t pos,
                                 size_t& consumed, size_t& want, std::string& error);
    bool ReadHeader(const uint8_t* p, uint64_t pos, bool& ok, size_t& frameSize,
                    size_t& payloadOffset, std::string& why, std::string& error);
    Step SkipToSync(const uint8_t* p, size_t avail, uint64_t pos, const std::string& why,
                    size_t& consumed, std::string& error);
    std::optional<Step> Start(const uint8_t* p, size_t avail, bool atEnd, size_t frameSize,
                              size_t headerNeed, size_t& consumed, size_t& want);
    Step Cut(const uint8_t* p, size_t avail, uint64_t pos, std::string& error);
    static Step More(size_t need, size_t& want);

    AudioCodec codec_;
    bool started_ = false;
    uint64_t skippedLead_ = 0;
    AdtsHeader adts_{};
    MpegHeader mp3_{};
};

}  // namespace flvtool

#endif
