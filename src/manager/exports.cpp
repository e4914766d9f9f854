// The library's only exported symbols.
#include "flvpack.h"
#include "manager/flv_packet_manager.h"

extern "C" {

FLVPACK_API IFlvPacketManager* CreateFlvPacketManager(void) {
    return new flvpack::FlvPacketManager();
}

FLVPACK_API void DestroyFlvPacketManager(IFlvPacketManager* manager) {
    // Every manager handed out is a FlvPacketManager.
    delete static_cast<flvpack::FlvPacketManager*>(manager);
}
}
