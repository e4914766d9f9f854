// Input demuxed by FFmpeg's libavformat: a file in any container it reads
// (MP4/MOV, MKV/WebM, MPEG-TS, FLV, ...) or a live URL (udp://, srt://,
// rtsp://, tcp://). Only the demuxing is libavformat's; the FLV is the
// library's.
//
// Video comes out as the library takes it: Annex B with 4-byte start codes.
// MP4 and MKV carry H.264 as NAL units behind 4-byte lengths (avcC), and
// each length becomes a start code in place, in the packet's own buffer;
// other framings are rebuilt once. Audio comes out as FLV carries it: raw
// AAC frames (ADTS headers removed) and MP3 frames as they are.
#ifndef FLVPACK_TOOLS_INPUT_AV_INPUT_H
#define FLVPACK_TOOLS_INPUT_AV_INPUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "input/byte_reader.h"
#include "input/packet_source.h"

struct AVCodecParameters;  // libavcodec's, which this header does not include

namespace flvtool {

struct AvInputOptions {
    bool video = true;  // false: -vn
    bool audio = true;  // false: -an
    // URLs: a read that waits longer fails (the protocol's "timeout");
    // 0: no limit.
    int64_t readTimeoutUs = 0;
    bool quiet = false;         // libavformat's own messages: fatal ones only
    bool arrivalOrder = false;  // live sources: as read, not interleaved by time
};

class AvInput final : public PacketSource {
public:
    ~AvInput() override;
    AvInput(const AvInput&) = delete;
    AvInput& operator=(const AvInput&) = delete;

    // Opens and probes `url`. Fails with one line when it cannot be read or
    // holds a codec that FLV cannot carry here (naming how to re-encode).
    static std::unique_ptr<AvInput> Open(const std::string& url, const AvInputOptions& options,
                                         std::string& error);
    // From a reader (standard input, already looked into): libavformat
    // reads through it, so the bytes looked at are not lost. A pipe is live.
    static std::unique_ptr<AvInput> Open(ByteReader&& in, const AvInputOptions& options,
                                         std::string& error);
    // From a function that reads the bytes (a socket of SRT's, a message at
    // a time): it fills at most `size` bytes and gives how many, 0 at the
    // end, -1 on an error. Live; MPEG-TS, or whatever libavformat finds.
    static std::unique_ptr<AvInput> Open(const std::string& name,
                                         std::function<int(uint8_t*, int)> read,
                                         const AvInputOptions& options, std::string& error);

    const VideoTrack* video() const override { return videoStream_ >= 0 ? &video_ : nullptr; }
    const AudioTrack* audio() const override { return audioStream_ >= 0 ? &audio_ : nullptr; }
    bool live() const override { return live_; }
    void DropVideo() override { videoStream_ = -1; }
    void DropAudio() override { audioStream_ = -1; }

    // Packets of the chosen tracks in decoding order: the input's packets
    // are queued per track and given out by the earliest time, since
    // containers interleave their tracks in chunks.
    Result Next(MediaPacket& out, std::string& error) override;

    // Makes a blocking read return (a flag that a signal handler sets).
    static void SetInterruptFlag(const std::atomic<int>* flag);

    struct State;

private:
    explicit AvInput(const std::string& url);
    bool ReadThrough(void* opaque, int (*read)(void*, uint8_t*, int), std::string& error);
    bool Probe(const AvInputOptions& options, std::string& error);
    bool ChooseVideo(std::string& error);
    bool ChooseAudio(std::string& error);
    bool ChooseEnhancedVideo(const AVCodecParameters* par, std::string& error);
    // Reads one packet of a chosen track into its queue; false at the end.
    bool ReadOne(std::string& error);
    bool ToAnnexB(MediaPacket& out, std::string& error);
    bool StartCodesInPlace(MediaPacket& out, std::string& error);
    bool Rebuild(MediaPacket& out, std::string& error);
    bool ToRawAudio(MediaPacket& out, std::string& error);
    bool ToLengths(MediaPacket& out, std::string& error);
    // Which track's packet goes next; -1: read on.
    int LiveTrack(const bool have[2]) const;
    int FileTrack(const bool have[2], const bool want[2]) const;

    std::string url_;
    std::unique_ptr<State> state_;
    int videoStream_ = -1;
    int audioStream_ = -1;
    bool live_ = false;
    bool arrivalOrder_ = false;       // options.arrivalOrder, for a live source
    bool begun_[2] = {false, false};  // a packet of the track was given out
    bool ended_ = false;
    VideoTrack video_;
    AudioTrack audio_;
    int lengthSize_ = 0;          // avcC NAL length size; 0: Annex B packets
    bool enhancedVideo_ = false;  // HEVC, AV1 or VP9: packets as they are
    bool hevcAnnexB_ = false;     // HEVC with start codes: lengths put in
    std::vector<uint8_t> rebuilt_;
    int64_t lastDts_[2] = {0, 0};
    uint64_t read_ = 0;  // packets read
};

}  // namespace flvtool

#endif
