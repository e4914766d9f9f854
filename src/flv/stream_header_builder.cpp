// BuildHeader: the FLV stream header. For now only the audio flags byte is
// taken (which lets audio frames be packed); the header itself is not built.
#include "manager/flv_packet_manager.h"

namespace flvpack {

void FlvPacketManager::BuildHeader(const StreamInfo* info, const uint8_t** outHeader,
                                   int32_t* outLength) {
    if (outHeader != nullptr) *outHeader = nullptr;
    if (outLength != nullptr) *outLength = 0;
    if (info == nullptr) return;
    audioTagFlags = info->audioTagFlags;
    headerReady = true;
}

}  // namespace flvpack
