#include "manager/flv_packet_manager.h"

namespace flvpack {

// `new uint8_t[n]()` value-initialises: the buffer starts as zero bytes.
FlvPacketManager::FlvPacketManager() : headerBuffer(new uint8_t[kHeaderBufferSize]()) {}

FlvPacketManager::~FlvPacketManager() { delete[] headerBuffer; }

const uint8_t* FlvPacketManager::GetHeader(int32_t* outLength) {
    if (outLength == nullptr) return headerReady ? headerBuffer : nullptr;
    *outLength = 0;
    if (!headerReady) return nullptr;
    *outLength = headerLength;
    return headerBuffer;
}

}  // namespace flvpack
