/*
 * Turns the bodies of RTMP audio and video messages into either a track description or one frame
 * ready for packing. Take sends each body to the video or the audio side, which then separates
 * classic FLV tags from enhanced ones by the first byte. Configuration messages fill video_ or
 * audio_, and later frames are read by what those hold, so frames that come before their
 * configuration are dropped, except for MP3 and for H.264 whose parameter sets come in band. A
 * false return carries an error text, while a message with nothing to pass on returns true with
 * taken left at Nothing. A frame's data points into the message body or into rebuilt_, so it has
 * to be used before either changes.
 */
#include "rtmp/published_media.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "input/codec_config.h"
#include "input/h264.h"
#include "input/host_clock.h"
#include "output/flv_stream.h"

namespace flvtool {
namespace {

constexpr uint8_t kCodecAvc = 7;          // VideoTagHeader CodecID
// Tested before any codec id is read: when this bit is set, the low four bits of the same byte
// hold a packet type instead of a CodecID.
constexpr uint8_t kVideoExHeader = 0x80;  // enhanced RTMP: a FourCC follows
constexpr uint8_t kSoundAac = 10;         // AudioTagHeader SoundFormat
constexpr uint8_t kSoundMp3 = 2;
constexpr size_t kAvcHeader = 5;      // FrameType/CodecID, AVCPacketType, CompositionTime(3)
constexpr size_t kExHeader = 5;       // IsExHeader|FrameType|PacketType, FourCC
constexpr uint8_t kExMultitrack = 6;  // enhanced RTMP v2's PacketTypes
constexpr uint8_t kExModEx = 7;
constexpr uint8_t kAudioExMultitrack = 5;

// The AVCDecoderConfigurationRecord: version, profile, compatibility,
// level, lengthSizeMinusOne (low 2 bits), numOfSequenceParameterSets (low
// 5 bits), each SPS as a 16-bit length and its bytes, numOfPictureParameterSets,
// each PPS the same way. The first of each is the track's.
bool ReadAvcConfig(const uint8_t* p, size_t n, VideoTrack& track, size_t& lengthSize) {
    if (n < 7) return false;
    // Stored as one less than the size: a byte of 0xFF gives 3 + 1 = 4-byte NAL lengths. It is
    // written before the rest is checked, so a record without parameter sets still sets the length
    // size for the frames that follow.
    lengthSize = (p[4] & 3u) + 1;
    size_t at = 5;
    for (int kind = 0; kind < 2; ++kind) {
        if (at >= n) return false;
        // The SPS count shares its byte with reserved bits, the PPS count has a whole byte: 0xE1
        // means one SPS, 0x01 one PPS.
        const unsigned count = kind == 0 ? p[at] & 0x1Fu : p[at];
        ++at;
        for (unsigned i = 0; i < count; ++i) {
            if (n - at < 2) return false;
            const size_t length = size_t{p[at]} << 8 | p[at + 1];
            at += 2;
            if (n - at < length) return false;
            std::vector<uint8_t>& set = kind == 0 ? track.sps : track.pps;
            // Further sets are stepped over but still measured, because the PPS list can only be
            // found by walking past every SPS.
            if (i == 0) set.assign(p + at, p + at + length);
            at += length;
        }
    }
    // A count of zero, or a first set of length zero, ends here. The caller then asks
    // NoParameterSets whether the record was merely empty or really broken.
    if (track.sps.empty() || track.pps.empty()) return false;
    const auto sps = ParseSps(track.sps.data(), track.sps.size());
    if (!sps) return false;
    track.width = sps->width;
    track.height = sps->height;
    return true;
}

// An empty configuration record (FFmpeg's tee muxer sends 17 00 00 00 00)
// or a whole one that lists no SPS or no PPS: the parameter sets come in
// band. A record cut short is not one of these.
bool NoParameterSets(const uint8_t* p, size_t n) {
    if (n == 0) return true;
    if (n < 7) return false;
    const unsigned spsCount = p[5] & 0x1Fu;
    size_t at = 6;
    for (unsigned i = 0; i < spsCount; ++i) {
        if (n - at < 2) return false;
        at += 2 + (size_t{p[at]} << 8 | p[at + 1]);
        if (at > n) return false;
    }
    // With no SPS the PPS count does not matter. Otherwise the walk has stopped at the PPS count
    // byte, which must exist and be zero; if it lies past the end, the record was cut short.
    return spsCount == 0 || (at < n && p[at] == 0);
}

// The parameter sets an Annex B frame carries, for a change of them in band.
void FindParameterSets(MediaPacket& out) {
    // Only four-byte start codes are recognised, which is what ToAnnexB and FromAnnexB put before
    // each NAL unit. The units found are views into out.data, not copies, so they last no longer
    // than the frame's own bytes.
    for (size_t at = 0; at + 4 < out.size;) {
        size_t next = at + 4;
        while (next + 4 <= out.size && !(out.data[next] == 0 && out.data[next + 1] == 0 &&
                                         out.data[next + 2] == 0 && out.data[next + 3] == 1)) {
            ++next;
        }
        // No further start code fits, so the last NAL unit runs to the end of the frame, including
        // the up to three bytes the search could not test.
        if (next + 4 > out.size) next = out.size;
        const NalUnit nal{out.data + at + 4, next - at - 4};
        if (nal.size > 0 && (nal.type() == kNalSps || nal.type() == kNalPps)) {
            out.parameterSets.push_back(nal);
        }
        at = next;
    }
}

}  // namespace

bool PublishedMedia::Take(uint8_t type, uint32_t timestamp, std::vector<uint8_t>& body,
                          MediaPacket& out, Taken& taken, std::string& error) {
    // Set first, so that every early return of true below means that nothing was taken. Some of
    // those returns come after out has been partly filled, so taken, not out, tells whether there
    // is a frame.
    taken = Taken::Nothing;
    // The methods called from here read body[0] without a check of their own.
    if (body.empty()) return true;
    if (type == 9) return TakeVideo(timestamp, body, out, taken, error);
    return TakeAudio(timestamp, body, out, taken, error);
}

// RTMP's 32-bit milliseconds wrap after 49.7 days: each time is taken as
// the one nearest the latest (audio and video a little apart either way),
// so a publication goes on across the wrap instead of jumping back.
int64_t PublishedMedia::Unwrap(uint32_t timestamp) {
    // A flag rather than a test of lastMs_ for zero, since 0 is an ordinary first timestamp.
    if (!timed_) {
        timed_ = true;
        lastMs_ = timestamp;
        return lastMs_;
    }
    // The 32-bit difference read as signed gives the shortest step either way. With lastMs_ at
    // 4294967290, a timestamp of 4 differs by 10 and gives 4294967300; a late 4294967290 after
    // that differs by -10 and steps back to 4294967290.
    lastMs_ += static_cast<int32_t>(timestamp - static_cast<uint32_t>(lastMs_));
    return lastMs_;
}

// Replaces each NAL length with a start code. Four-byte lengths are overwritten in the message
// body itself, as 00 00 00 01 takes the same room; shorter ones need more, so the frame is built
// anew in rebuilt_. With two-byte lengths, 00 05 and its five bytes grow from 7 bytes to 9.
bool PublishedMedia::ToAnnexB(uint8_t* p, size_t n, MediaPacket& out) {
    if (lengthSize_ != 4) rebuilt_.clear();
    for (size_t at = 0; at < n;) {
        if (n - at < lengthSize_) return false;  // a cut length: the rest is left out
        size_t length = 0;
        for (size_t i = 0; i < lengthSize_; ++i) length = length << 8 | p[at + i];
        // Compared with what is left instead of adding length to at, so a huge length cannot
        // overflow the sum; the check above keeps the subtraction from going below zero.
        if (length > n - at - lengthSize_) return false;
        uint8_t* nal = p + at + lengthSize_;
        if (lengthSize_ == 4) {
            p[at] = p[at + 1] = p[at + 2] = 0;
            p[at + 3] = 1;
        } else {
            rebuilt_.insert(rebuilt_.end(), {0, 0, 0, 1});
            rebuilt_.insert(rebuilt_.end(), nal, nal + length);
        }
        at += lengthSize_ + length;
    }
    out.data = lengthSize_ == 4 ? p : rebuilt_.data();
    out.size = lengthSize_ == 4 ? n : rebuilt_.size();
    return out.size > 0;
}

// Splits the frame and writes it again with four-byte start codes throughout, the only form
// FindParameterSets looks for. The units in nals_ point into p, so rebuilt_ can be cleared and
// refilled while they are read.
bool PublishedMedia::FromAnnexB(const uint8_t* p, size_t n, MediaPacket& out) {
    nals_.clear();
    if (!SplitAnnexB(p, n, nals_)) return false;
    rebuilt_.clear();
    for (const NalUnit& nal : nals_) {
        rebuilt_.insert(rebuilt_.end(), {0, 0, 0, 1});
        rebuilt_.insert(rebuilt_.end(), nal.data, nal.data + nal.size);
    }
    out.data = rebuilt_.data();
    out.size = rebuilt_.size();
    return out.size > 0;
}

// FLV's codec ids, and enhanced RTMP's FourCC behind the IsExHeader bit.
std::string VideoCodecName(const uint8_t* body, size_t size) {
    // Needs at least one byte. The names complete a sentence that begins with "the video is",
    // hence "of codec id 9" for an unlisted id.
    if ((body[0] & kVideoExHeader) != 0) {
        if (size < 5) return "enhanced RTMP video (no FourCC)";
        std::string fourCc;
        for (size_t i = 1; i < 5; ++i) {
            const auto c = static_cast<char>(body[i]);
            // Bytes outside printable ASCII become question marks, so a garbled FourCC cannot put
            // control characters into the message. This holds whether char is signed or not: a
            // byte of 0x80 or more is either negative or above 0x7F.
            fourCc += (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        const std::string named = fourCc == "hvc1"   ? "H.265/HEVC"
                                  : fourCc == "av01" ? "AV1"
                                  : fourCc == "vp09" ? "VP9"
                                                     : "an unknown codec";
        return named + " (enhanced RTMP, FourCC " + fourCc + ")";
    }
    switch (body[0] & 0x0F) {
        case 1:
            return "JPEG (codec id 1)";
        case 2:
            return "Sorenson H.263 (codec id 2)";
        case 3:
            return "Screen video (codec id 3)";
        case 4:
            return "On2 VP6 (codec id 4)";
        case 5:
            return "On2 VP6 with alpha (codec id 5)";
        case 6:
            return "Screen video 2 (codec id 6)";
        case 7:
            return "H.264";
        case 12:
            return "H.265/HEVC (codec id 12, not standard FLV)";
        default:
            return "of codec id " + std::to_string(body[0] & 0x0F);
    }
}

std::string AudioFormatName(unsigned format) {
    switch (format) {
        case 0:
            return "linear PCM (sound format 0)";
        case 1:
            return "ADPCM (sound format 1)";
        case 2:
            return "MP3";
        case 3:
            return "linear PCM, little endian (sound format 3)";
        case 4:
            return "Nellymoser 16 kHz (sound format 4)";
        case 5:
            return "Nellymoser 8 kHz (sound format 5)";
        case 6:
            return "Nellymoser (sound format 6)";
        case 7:
            return "G.711 A-law (sound format 7)";
        case 8:
            return "G.711 mu-law (sound format 8)";
        case 9:
            return "enhanced RTMP audio (sound format 9: Opus, FLAC, AC-3...)";
        case 10:
            return "AAC";
        case 11:
            return "Speex (sound format 11)";
        case 14:
            return "MP3 8 kHz (sound format 14)";
        case 15:
            return "device-specific sound (sound format 15)";
        default:
            return "of sound format " + std::to_string(format);
    }
}

bool PublishedMedia::TakeVideo(uint32_t timestamp, std::vector<uint8_t>& body, MediaPacket& out,
                               Taken& taken, std::string& error) {
    if ((body[0] & kVideoExHeader) != 0)
        return TakeEnhancedVideo(timestamp, body, out, taken, error);
    if ((body[0] & 0x0F) != kCodecAvc) {
        error = "the video is " + VideoCodecName(body.data(), body.size()) +
                "; FLV carries H.264, HEVC, AV1 or VP9 here (the last three over enhanced RTMP)";
        return false;
    }
    // An enhanced stream has set video_ to another codec. A track keeps its codec for the whole
    // publication, so the switch ends it with an error.
    if (haveVideo_ && video_.codec != VideoCodec::H264) {
        error = std::string("the video codec changed from ") + CodecName(video_.codec) +
                " to H.264 in mid-stream";
        return false;
    }
    if (body.size() < kAvcHeader) return true;
    const uint8_t packetType = body[1];
    if (packetType == 0) {  // sequence header
        VideoTrack track;
        const uint8_t* record = body.data() + kAvcHeader;
        const size_t recordSize = body.size() - kAvcHeader;
        // Reads into a local track, so a record that fails leaves the current video_ as it was.
        if (!ReadAvcConfig(record, recordSize, track, lengthSize_)) {
            if (haveVideo_ || !NoParameterSets(record, recordSize)) {
                error = "a malformed AVC sequence header";
                return false;
            }
            // The header may be repeated while the wait goes on; the warning is given once.
            if (!waitInBand_) {
                warnings.push_back(
                    "the AVC sequence header holds no SPS/PPS; waiting for them in the frames");
            }
            waitInBand_ = true;
            // With no record at all, FFmpeg sends its frames as Annex B.
            annexB_ = recordSize == 0;
            return true;
        }
        // A complete record ends any wait for in-band sets and means that frames now come with NAL
        // lengths, so both flags are cleared with it.
        video_ = std::move(track);
        haveVideo_ = true;
        waitInBand_ = false;
        annexB_ = false;
        taken = Taken::Track;
        return true;
    }
    // End of sequence; frames before the header (unless it said that the
    // parameter sets come in band).
    if (packetType != 1 || (!haveVideo_ && !waitInBand_)) return true;
    // CompositionTime: SI24, milliseconds.
    int32_t ct = static_cast<int32_t>(uint32_t{body[2]} << 16 | uint32_t{body[3]} << 8 | body[4]);
    // Extends the sign of the 24-bit value: FF FF F6 reads as 16777206, and less 16777216 that is
    // -10, so the picture is shown 10 ms before its decoding time.
    if (ct & 0x800000) ct -= 0x1000000;
    out = MediaPacket{};
    out.video = true;
    out.keyFrame = (body[0] >> 4) == 1;
    out.dts = Unwrap(timestamp) * kUnitsPerMs;
    out.pts = out.dts + int64_t{ct} * kUnitsPerMs;
    uint8_t* const nals = body.data() + kAvcHeader;
    const size_t size = body.size() - kAvcHeader;
    // A frame that cannot be converted is dropped whole, without an error, and the publication
    // goes on.
    if (!(annexB_ ? FromAnnexB(nals, size, out) : ToAnnexB(nals, size, out))) return true;
    FindParameterSets(out);
    // The frame that completes the track is passed on as a Frame, with no separate Track result;
    // video_ is already filled by then.
    if (!haveVideo_) {  // waiting for the parameter sets in band
        if (!TrackFromFrame(timestamp, out, error)) return false;
        if (!haveVideo_) return true;  // a frame before them: nothing decodes it
    }
    taken = Taken::Frame;
    return true;
}

// Enhanced RTMP video: IsExHeader | FrameType << 4 | PacketType, the
// FourCC, then the configuration record (SequenceStart) or the frame
// (CodedFrames: HEVC's with a CompositionTime first; CodedFramesX). The
// frame goes on as it came; what is not a frame (SequenceEnd, Metadata,
// a command frame) is not carried.
bool PublishedMedia::TakeEnhancedVideo(uint32_t timestamp, std::vector<uint8_t>& body,
                                       MediaPacket& out, Taken& taken, std::string& error) {
    const uint8_t frameType = (body[0] >> 4) & 0x07;
    const uint8_t packetType = body[0] & 0x0F;
    // Checked before the FourCC, because a multitrack body does not have a single codec's FourCC
    // and payload in the places read below.
    if (packetType == kExMultitrack) {
        error = "the video is multitrack (enhanced RTMP v2); one video track is carried here";
        return false;
    }
    if (packetType == kExModEx || body.size() < kExHeader) return true;
    VideoCodec codec;
    if (!VideoCodecOfFourCc(body.data() + 1, codec)) {
        error = "the video is " + VideoCodecName(body.data(), body.size()) +
                "; FLV carries H.264, HEVC, AV1 or VP9 here";
        return false;
    }
    if (frameType == kFlvFrameCommand) return true;
    if (haveVideo_ && codec != video_.codec) {
        error = std::string("the video codec changed from ") + CodecName(video_.codec) + " to " +
                CodecName(codec) + " in mid-stream";
        return false;
    }
    if (packetType == kFlvExSequenceStart) {
        const uint8_t* record = body.data() + kExHeader;
        const size_t size = body.size() - kExHeader;
        VideoConfigInfo info;
        if (!ReadVideoConfig(codec, record, size, info)) {
            error = std::string("a malformed ") + CodecName(codec) + " configuration record";
            return false;
        }
        // Publishers may repeat the record. An identical one leaves taken at Nothing, so it does
        // not look like a change of track.
        if (haveVideo_ && video_.config.size() == size &&
            std::equal(record, record + size, video_.config.begin())) {
            return true;  // the same again
        }
        VideoTrack track;
        track.codec = codec;
        track.config.assign(record, record + size);
        // A record without a picture size, such as VP9's, keeps the size known so far instead of
        // resetting it to zero.
        track.width = info.width != 0 ? info.width : video_.width;
        track.height = info.height != 0 ? info.height : video_.height;
        video_ = std::move(track);
        haveVideo_ = true;
        taken = Taken::Track;
        return true;
    }
    if ((packetType != kFlvExCodedFrames && packetType != kFlvExCodedFramesX) || !haveVideo_) {
        return true;
    }
    size_t at = kExHeader;
    int32_t ct = 0;
    // Only this combination is read with a three-byte composition time before the data. In the
    // other cases ct stays 0, so pts equals dts and the frame starts right after the FourCC.
    if (codec == VideoCodec::Hevc && packetType == kFlvExCodedFrames) {
        if (body.size() < at + 3) return true;
        ct = static_cast<int32_t>(uint32_t{body[at]} << 16 | uint32_t{body[at + 1]} << 8 |
                                  body[at + 2]);
        if (ct & 0x800000) ct -= 0x1000000;
        at += 3;
    }
    if (body.size() == at) return true;
    out = MediaPacket{};
    out.video = true;
    out.keyFrame = frameType == kFlvFrameKey;
    out.dts = Unwrap(timestamp) * kUnitsPerMs;
    out.pts = out.dts + int64_t{ct} * kUnitsPerMs;
    out.data = body.data() + at;
    out.size = body.size() - at;
    // VP9's record has no picture size; its key frames do.
    if (codec == VideoCodec::Vp9 && out.keyFrame) {
        // The size goes straight into video_ while the result is still a Frame, so a new VP9 size
        // is not announced as a new track.
        Vp9FrameSize(out.data, out.size, video_.width, video_.height);
    }
    taken = Taken::Frame;
    return true;
}

// Tries to make the H.264 track from one frame's in-band sets. The SPS and PPS must be in the same
// frame, since the local track starts empty on each call. True with haveVideo_ still false means
// keep waiting; false means that the wait has run out.
bool PublishedMedia::TrackFromFrame(uint32_t timestamp, const MediaPacket& frame,
                                    std::string& error) {
    if (!waitStarted_) {
        waitStarted_ = true;
        waitFrom_ = timestamp;
    }
    VideoTrack track;
    for (const NalUnit& nal : frame.parameterSets) {
        std::vector<uint8_t>& set = nal.type() == kNalSps ? track.sps : track.pps;
        // The first set of each kind wins, as in ReadAvcConfig.
        if (set.empty()) set.assign(nal.data, nal.data + nal.size);
    }
    std::optional<SpsInfo> sps;
    if (!track.sps.empty() && !track.pps.empty())
        sps = ParseSps(track.sps.data(), track.sps.size());
    if (sps) {
        track.width = sps->width;
        track.height = sps->height;
        video_ = std::move(track);
        haveVideo_ = true;
        waitInBand_ = false;
        return true;
    }
    // Both times are raw 32-bit values, and the unsigned difference stays right when the clock
    // wraps during the wait: from 4294967000 to 704 is 1000 ms.
    if (timestamp - waitFrom_ > kInBandWaitMs) {
        error = "no SPS/PPS: none in the AVC sequence header, nor in " +
                std::to_string(kInBandWaitMs / 1000) + " s of frames";
        return false;
    }
    return true;
}

bool PublishedMedia::TakeAudio(uint32_t timestamp, std::vector<uint8_t>& body, MediaPacket& out,
                               Taken& taken, std::string& error) {
    const uint8_t format = body[0] >> 4;
    if (format == kFlvSoundExHeader) return TakeEnhancedAudio(timestamp, body, out, taken, error);
    if (format != kSoundAac && format != kSoundMp3) {
        error = "the audio is " + AudioFormatName(format) +
                "; FLV carries AAC, MP3 or Opus here: encode the audio with AAC";
        return false;
    }
    if (haveAudio_ && audio_.codec != AudioFormat::Legacy) {
        error =
            "the audio codec changed from Opus to " + AudioFormatName(format) + " in mid-stream";
        return false;
    }
    out = MediaPacket{};
    // Audio has no reordering, so one time serves for both. Unwrap runs on the same lastMs_ as
    // video, which keeps the two on one timeline across a wrap.
    out.dts = out.pts = Unwrap(timestamp) * kUnitsPerMs;
    if (format == kSoundAac) {
        if (body.size() < 2) return true;
        if (body[1] == 0) {  // AACPacketType 0: the AudioSpecificConfig
            audio_.flags = body[0];
            // The whole body is kept, its two leading tag bytes included, not just the
            // AudioSpecificConfig after them.
            audio_.sequenceHeader = body;
            haveAudio_ = true;
            taken = Taken::Track;
            return true;
        }
        if (!haveAudio_) return true;
        out.data = body.data() + 2;
        out.size = body.size() - 2;
    } else {
        // MP3 has no configuration message, so its first tag creates the track from its flags byte
        // and is itself passed on as a Frame.
        if (!haveAudio_) {
            audio_.flags = body[0];
            haveAudio_ = true;
        }
        out.data = body.data() + 1;
        out.size = body.size() - 1;
    }
    // A tag with a header but no sound data is not reported as a frame.
    taken = out.size != 0 ? Taken::Frame : Taken::Nothing;
    return true;
}

// Enhanced RTMP audio: SoundFormat 9 << 4 | PacketType, the FourCC, then
// the OpusHead (SequenceStart) or one packet (CodedFrames).
bool PublishedMedia::TakeEnhancedAudio(uint32_t timestamp, std::vector<uint8_t>& body,
                                       MediaPacket& out, Taken& taken, std::string& error) {
    const uint8_t packetType = body[0] & 0x0F;
    if (packetType == kAudioExMultitrack) {
        error = "the audio is multitrack (enhanced RTMP v2); one audio track is carried here";
        return false;
    }
    // Ensures that the four FourCC bytes are there for the comparison and that the size computed
    // below cannot go under zero.
    if (body.size() < kExHeader) return true;
    if (std::memcmp(body.data() + 1, "Opus", 4) != 0) {
        std::string fourCc;
        for (size_t i = 1; i < kExHeader; ++i) {
            const auto c = static_cast<char>(body[i]);
            fourCc += (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        error = "the audio is enhanced RTMP audio of FourCC " + fourCc +
                "; FLV carries AAC, MP3 or Opus here";
        return false;
    }
    if (haveAudio_ && audio_.codec != AudioFormat::Opus) {
        error = "the audio codec changed to Opus in mid-stream";
        return false;
    }
    const uint8_t* data = body.data() + kExHeader;
    const size_t size = body.size() - kExHeader;
    if (packetType == kFlvExSequenceStart) {
        OpusConfig config;
        if (!ReadOpusHead(data, size, config)) {
            error = "a malformed OpusHead";
            return false;
        }
        // As for video, a repeated identical header is not reported as a change.
        if (haveAudio_ && audio_.config.size() == size &&
            std::equal(data, data + size, audio_.config.begin())) {
            return true;
        }
        // Starts from an empty track so that nothing of the previous configuration stays beside
        // the new one.
        audio_ = AudioTrack{};
        audio_.codec = AudioFormat::Opus;
        // Keeps the sound format and clears the packet type: 0x90 for any Opus header.
        audio_.flags = body[0] & 0xF0;
        audio_.config.assign(data, data + size);
        haveAudio_ = true;
        taken = Taken::Track;
        return true;
    }
    // Other packet types, packets before the OpusHead and empty packets are passed over without an
    // error, and before Unwrap, so they do not move the shared clock.
    if (packetType != kFlvExCodedFrames || !haveAudio_ || size == 0) return true;
    out = MediaPacket{};
    out.dts = out.pts = Unwrap(timestamp) * kUnitsPerMs;
    out.data = body.data() + kExHeader;
    out.size = size;
    taken = Taken::Frame;
    return true;
}

}  // namespace flvtool
