// The one implementation of the manager interface: the per-stream state that
// BuildHeader, PackFrame and GetHeader share.
#ifndef FLVPACK_MANAGER_FLV_PACKET_MANAGER_H
#define FLVPACK_MANAGER_FLV_PACKET_MANAGER_H

#include <cstddef>
#include <cstdint>

#include "flvpack.h"

namespace flvpack {

// The manager's header buffer: the stream header never exceeds it.
constexpr uint32_t kHeaderBufferSize = 10240;

class FlvPacketManager final : public IFlvPacketManager {
public:
    FlvPacketManager();
    ~FlvPacketManager();
    FlvPacketManager(const FlvPacketManager&) = delete;
    FlvPacketManager& operator=(const FlvPacketManager&) = delete;

    // Defined with the stream header builder (src/flv/stream_header_builder.cpp).
    void BuildHeader(const StreamInfo* info, const uint8_t** outHeader,
                     int32_t* outLength) override;
    // Defined with the media tag packer (src/flv/media_tag_packer.cpp).
    void PackFrame(bool isVideo, bool isKeyFrame, uint8_t* frameData, uint32_t frameLength,
                   int64_t timestamp, uint8_t* tagBuffer, int32_t* tagLength) override;
    const uint8_t* GetHeader(int32_t* outLength) override;

    uint8_t* headerBuffer;      // kHeaderBufferSize bytes, zeroed at creation
    int32_t headerLength = 0;   // bytes of the stream header in headerBuffer
    bool headerReady = false;   // a BuildHeader has completed
    int64_t baseTimestamp = 0;  // 100 ns units; 0 = not yet taken
    uint8_t audioTagFlags = 0;  // meaningful once headerReady
    // Copies a video frame to its tag while turning start codes into NAL
    // unit lengths: the implementation for this CPU, chosen at the first
    // video frame and kept, so that no call asks the CPU again.
    bool (*rewriteStartCodes)(uint8_t* frame, size_t length, uint8_t* out) = nullptr;
};

}  // namespace flvpack

#endif
