// Packs the frames of a stream with the library and writes each tag: the
// stream header first (with TypeFlags for the tracks that exist), a new AVC
// sequence header wherever the parameter sets change, and the composition
// time of every video tag.
#ifndef FLVPACK_TOOLS_TAG_WRITER_H
#define FLVPACK_TOOLS_TAG_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flvpack.h"
#include "mux.h"
#include "output_file.h"
#include "packet_source.h"

namespace flvtool {

class TagWriter {
public:
    TagWriter(OutputFile& out, MuxSummary& summary);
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

private:
    bool UpdateParameterSets(const MediaPacket& packet, int64_t dts, const std::string& name,
                             std::string& error);
    // The tag time that the library gives a frame at `time`: milliseconds
    // since the first frame packed, its time base.
    int32_t TagMs(int64_t time) const;

    struct ManagerDeleter {
        void operator()(IFlvPacketManager* m) const { DestroyFlvPacketManager(m); }
    };
    std::unique_ptr<IFlvPacketManager, ManagerDeleter> manager_;
    OutputFile& out_;
    MuxSummary& summary_;
    StreamInfo info_{};
    std::vector<uint8_t> sps_, pps_, audioHeader_;  // what info_ points to
    std::vector<std::vector<uint8_t>> ppsById_ = std::vector<std::vector<uint8_t>>(256);
    std::vector<uint8_t> tag_;
    int64_t base_ = 0;
    bool havePacked_ = false;
    size_t durationOffset_ = 0;  // of the numbers in the file; 0 when not found
    size_t dataRateOffset_ = 0;
};

}  // namespace flvtool

#endif
