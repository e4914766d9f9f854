// A host built against an installed flvpack: packs one key frame.
#include <flvpack.h>

#include <cstdio>

int main() {
    IFlvPacketManager* m = CreateFlvPacketManager();
    uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88};
    uint8_t tag[32];
    int32_t length = 0;
    m->PackFrame(true, true, frame, sizeof frame, 0, tag, &length);
    int32_t headerLength = -1;
    const bool ok =
        length == 26 && tag[0] == 9 && tag[19] == 2 && m->GetHeader(&headerLength) == nullptr;
    DestroyFlvPacketManager(m);
    std::puts(ok ? "flvpack consumer ok" : "flvpack consumer FAILED");
    return ok ? 0 : 1;
}
