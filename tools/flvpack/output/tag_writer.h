// Packs the frames of a stream with the library and writes each tag: the
// stream header first (with TypeFlags for the tracks that exist), a new AVC
// sequence header wherever the parameter sets change, and the composition
// time of every video tag. A stream of HEVC, AV1, VP9 or Opus, which the
// library does not pack, is written as enhanced FLV (output/enhanced_flv.h)
// through the same calls.
#ifndef FLVPACK_TOOLS_OUTPUT_TAG_WRITER_H
#define FLVPACK_TOOLS_OUTPUT_TAG_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flvpack.h"
#include "input/packet_source.h"

namespace flvtool {

// Where the packed stream goes: a file, or a live stream's viewers.
class TagSink {
public:
    enum class Kind {
        Header,          // the stream header: file header, onMetaData, sequence headers
        SequenceHeader,  // a new AVC (or audio) sequence header in mid-stream
        Video,
        Audio,
    };
    virtual ~TagSink() = default;
    // One piece of the stream: the stream header, or one tag with its
    // PreviousTagSize. Valid only during the call.
    virtual bool Put(Kind kind, bool keyFrame, const uint8_t* data, size_t size,
                     std::string& error) = 0;
    // Overwrites bytes already put, where the sink keeps them (a file).
    virtual void Patch(uint64_t /*offset*/, const uint8_t* /*data*/, size_t /*size*/) {}
};

// The tags a writer has put, by kind.
struct TagCounts {
    uint64_t tags = 0;
    uint64_t videoTags = 0;
    uint64_t audioTags = 0;
    uint64_t keyFrames = 0;
};

class TagWriter {
public:
    TagWriter(TagSink& out, TagCounts& counts);
    ~TagWriter();
    TagWriter(const TagWriter&) = delete;
    TagWriter& operator=(const TagWriter&) = delete;

    bool WriteHeader(const VideoTrack* video, const AudioTrack* audio, std::string& error);
    // `dts` and `pts` on the host's clock (100 ns); `name` is the input,
    // for messages.
    bool Write(MediaPacket& packet, int64_t dts, int64_t pts, const std::string& name,
               std::string& error);
    // Once the stream is complete, in a file: onMetaData's "duration", and
    // its "videodatarate" when a rate is given, in place.
    void PatchMetadata(double durationSeconds, double videoBitsPerSecond);
    // A source opened again (a live source reconnected, a file looped):
    // where its parameter sets or audio header differ from the stream's,
    // the stream header is rebuilt and the new sequence headers are put,
    // at `dts`. The tracks themselves stay those of the first header.
    bool ChangeTracks(const VideoTrack* video, const AudioTrack* audio, int64_t dts,
                      const std::string& name, std::string& error);
    // Added to every tag's time (a stream that goes on from an earlier
    // one's timeline).
    void SetTimeOffset(int64_t ms) { offsetMs_ = ms; }
    // The stream header as it stands (the manager's GetHeader, after the
    // latest rebuild), with TypeFlags for the tracks that exist.
    std::vector<uint8_t> CurrentHeader() const;
    // The picture size of that header's video; false when unknown.
    bool PictureSize(uint32_t& width, uint32_t& height) const;
    // The header's video codec (H.264 without video).
    VideoCodec videoCodec() const { return video_.codec; }

private:
    bool UpdateParameterSets(const MediaPacket& packet, int64_t dts, const std::string& name,
                             std::string& error);
    void TakeVideo(const VideoTrack& video);  // into info_
    void TakeAudio(const AudioTrack& audio);
    // Rebuilds the header and puts the sequence-header tags asked for.
    bool Rebuild(bool video, bool audio, int64_t dts, const std::string& name, std::string& error);
    // The tag time that the library gives a frame at `time`: milliseconds
    // since the first frame packed, its time base. Unwrapped: a stream that
    // runs for more than 24.8 days passes 2^31 ms, and FLV's 32-bit field
    // takes the value modulo 2^32.
    int64_t TagMs(int64_t time) const;
    // The same calls for a stream of enhanced codecs.
    bool WriteEnhancedHeader(const VideoTrack* video, const AudioTrack* audio, std::string& error);
    bool ChangeEnhancedTracks(const VideoTrack* video, const AudioTrack* audio, int64_t dts,
                              std::string& error);
    bool WriteEnhanced(const MediaPacket& packet, int64_t dts, int64_t pts, const std::string& name,
                       std::string& error);
    void FindMetadataNumbers(std::vector<uint8_t>& header);

    struct ManagerDeleter {
        void operator()(IFlvPacketManager* m) const { DestroyFlvPacketManager(m); }
    };
    std::unique_ptr<IFlvPacketManager, ManagerDeleter> manager_;
    TagSink& out_;
    bool hasVideo_ = false, hasAudio_ = false;
    bool enhanced_ = false;
    VideoTrack video_;  // an enhanced stream's tracks, and its header
    AudioTrack audio_;
    std::vector<uint8_t> header_;
    TagCounts& counts_;
    StreamInfo info_{};
    std::vector<uint8_t> sps_, pps_, audioHeader_;  // what info_ points to
    std::vector<std::vector<uint8_t>> ppsById_ = std::vector<std::vector<uint8_t>>(256);
    std::vector<uint8_t> tag_;
    int64_t base_ = 0;
    int64_t offsetMs_ = 0;
    bool havePacked_ = false;
    size_t durationOffset_ = 0;  // of the numbers in the file; 0 when not found
    size_t dataRateOffset_ = 0;
};

}  // namespace flvtool

#endif
