// What a publisher sends, as FLV tag bodies, made into the frames the
// command packs: AVC sequence headers become the video track (SPS, PPS,
// size), AVC NAL units with their lengths become Annex B with 4-byte start
// codes (in the message's own buffer when the lengths are 4 bytes, as from
// every encoder here), the composition time kept; AAC's sequence header
// becomes the audio track and its frames go as they come, MP3 too.
// Enhanced RTMP's HEVC, AV1 and VP9 (and Opus audio) keep their frames as
// they came: the sequence start's configuration record is the track.
#ifndef FLVPACK_TOOLS_RTMP_PUBLISHED_MEDIA_H
#define FLVPACK_TOOLS_RTMP_PUBLISHED_MEDIA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "input/packet_source.h"

namespace flvtool {

// What a publisher's video tag body (first byte, and enhanced RTMP's FourCC)
// and an audio SoundFormat are, in words, for a refusal the encoder's
// operator reads.
std::string VideoCodecName(const uint8_t* body, size_t size);
std::string AudioFormatName(unsigned format);

// The tracks as a source's (video(), audio(), the warnings), the frames
// handed over by Take rather than read.
class PublishedMedia {
public:
    const VideoTrack* video() const { return haveVideo_ && !noVideo_ ? &video_ : nullptr; }
    const AudioTrack* audio() const { return haveAudio_ && !noAudio_ ? &audio_ : nullptr; }
    // The stream goes on without this track (it began without it).
    void DropVideo() { noVideo_ = true; }
    void DropAudio() { noAudio_ = true; }
    // What was skipped or guessed, for the log.
    std::vector<std::string> warnings;

    enum class Taken {
        Frame,   // `out` holds a frame (valid until the body changes)
        Track,   // a sequence header: a track is new or changed
        Nothing  // nothing to pack (an empty or unknown body)
    };
    // `type` 8 audio, 9 video; `timestamp` in ms on the publisher's clock.
    // False with a reason when the body is broken (the publisher is then
    // refused: it sends no well-formed stream).
    bool Take(uint8_t type, uint32_t timestamp, std::vector<uint8_t>& body, MediaPacket& out,
              Taken& taken, std::string& error);

private:
    bool TakeVideo(uint32_t timestamp, std::vector<uint8_t>& body, MediaPacket& out, Taken& taken,
                   std::string& error);
    bool TakeEnhancedVideo(uint32_t timestamp, std::vector<uint8_t>& body, MediaPacket& out,
                           Taken& taken, std::string& error);
    bool TakeAudio(uint32_t timestamp, std::vector<uint8_t>& body, MediaPacket& out, Taken& taken,
                   std::string& error);
    bool TakeEnhancedAudio(uint32_t timestamp, std::vector<uint8_t>& body, MediaPacket& out,
                           Taken& taken, std::string& error);
    // A frame's NAL units behind their lengths become Annex B in `out`: in
    // place for 4-byte lengths, rebuilt once for shorter ones. False when
    // it holds none, or a length runs past the end (the frame is left out).
    bool ToAnnexB(uint8_t* p, size_t n, MediaPacket& out);
    // A frame in Annex B already (what FFmpeg's FLV muxer sends when it has
    // no configuration record to give): rebuilt with 4-byte start codes.
    bool FromAnnexB(const uint8_t* p, size_t n, MediaPacket& out);

    // A sequence header without parameter sets (FFmpeg's tee muxer sends
    // one, the real ones in band): the track is made from the first frame
    // that carries an SPS and a PPS, if one comes within this long.
    static constexpr uint32_t kInBandWaitMs = 10000;
    bool TrackFromFrame(uint32_t timestamp, const MediaPacket& frame, std::string& error);

    int64_t Unwrap(uint32_t timestamp);
    bool timed_ = false;
    int64_t lastMs_ = 0;  // the latest time, unwrapped

    VideoTrack video_;
    bool waitInBand_ = false;
    bool annexB_ = false;  // frames come with start codes, not lengths
    std::vector<NalUnit> nals_;
    uint32_t waitFrom_ = 0;  // the publisher's time of the first frame waited on
    bool waitStarted_ = false;
    AudioTrack audio_;
    bool haveVideo_ = false, haveAudio_ = false;
    bool noVideo_ = false, noAudio_ = false;
    size_t lengthSize_ = 4;         // of the NAL unit lengths, from the AVC configuration
    std::vector<uint8_t> rebuilt_;  // NAL units with shorter lengths, with start codes
};

}  // namespace flvtool

#endif
