// The muxer's output when it is rtmp://: each piece of the stream is sent
// as it is packed. A connection lost in mid-stream is opened again as OBS
// does (waits from 2 s growing by 1.5x, with a little jitter, capped),
// and the stream goes on with the metadata and sequence headers sent
// again, from the next key frame, with times still increasing.
#ifndef FLVPACK_TOOLS_RTMP_RTMP_SINK_H
#define FLVPACK_TOOLS_RTMP_RTMP_SINK_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "input/backoff.h"
#include "output/tag_writer.h"
#include "rtmp/rtmp_publisher.h"
#include "rtmp/rtmp_url.h"

namespace flvtool {

// Sends the pieces of an FLV stream over one publisher: the stream header
// as @setDataFrame and sequence headers, then tags as messages.
bool SendStreamHeader(RtmpPublisher& publisher, const uint8_t* header, size_t size,
                      uint32_t timestamp, std::string& error);
bool SendTag(RtmpPublisher& publisher, const uint8_t* tag, size_t size, uint32_t timestamp,
             std::string& error);

class RtmpSink final : public TagSink {
public:
    // `stop`: set by Ctrl-C; ends a wait to reconnect.
    RtmpSink(const RtmpTarget& target, const std::atomic<int>* stop);
    ~RtmpSink() override;
    // The first connection: a refusal or a failure is the muxer's error.
    bool Open(std::string& error);
    bool Put(Kind kind, bool keyFrame, const uint8_t* data, size_t size,
             std::string& error) override;
    void Close();
    uint64_t bytesSent() const { return bytes_; }

private:
    bool Reconnect(uint32_t timestamp, std::string& error);

    RtmpTarget target_;
    const std::atomic<int>* stop_;
    std::unique_ptr<RtmpPublisher> publisher_;
    std::vector<uint8_t> header_;  // the stream header, with the latest sequence headers
    bool hasVideo_ = false;
    bool waitKey_ = false;
    uint64_t bytes_ = 0;
};

}  // namespace flvtool

#endif
