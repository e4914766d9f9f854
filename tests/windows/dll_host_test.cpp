// A Windows host that knows flvpack only by its public header: it loads the
// DLL at run time, resolves the two exports by their plain names, and checks
// known tags and headers through the interface's vtable. Run under Wine on
// the 32-bit target, this proves the export names, the calling conventions
// and the vtable layout across the module boundary.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "flvpack.h"
#include "sample_stream.h"

namespace {

// Check only counts a failure and lets the run go on, so one run reports each mismatch; main turns
// the count into the exit status.
int failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

bool Equal(const uint8_t* got, const uint8_t* want, size_t n) {
    return std::memcmp(got, want, n) == 0;
}

using Create = IFlvPacketManager*(__cdecl*)(void);
using Destroy = void(__cdecl*)(IFlvPacketManager*);

}  // namespace

int main(int argc, char** argv) {
    const char* dll = argc > 1 ? argv[1] : "flvpack.dll";
    HMODULE module = LoadLibraryA(dll);
    Check(module != nullptr, "LoadLibrary");
    if (module == nullptr) return 1;
    auto create = reinterpret_cast<Create>(
        reinterpret_cast<void*>(GetProcAddress(module, "CreateFlvPacketManager")));
    // The cast is unchecked: the __cdecl in Create and Destroy must match the DLL's exports, or
    // the call would corrupt the stack on a 32-bit target.
    auto destroy = reinterpret_cast<Destroy>(
        reinterpret_cast<void*>(GetProcAddress(module, "DestroyFlvPacketManager")));
    Check(create != nullptr && destroy != nullptr, "GetProcAddress by plain names");
    if (create == nullptr || destroy == nullptr) return 1;

    Check(sizeof(void*) == 4, "32-bit target");
    // StreamInfo crosses the module boundary by pointer, so host and DLL must agree on its layout;
    // a changed size is the first sign that they do not.
    Check(sizeof(StreamInfo) == 48, "sizeof(StreamInfo) is 48 on 32-bit Windows");

    IFlvPacketManager* m = create();
    Check(m != nullptr, "CreateFlvPacketManager");

    // Starts at a nonzero value so that a length of 0 afterwards proves GetHeader wrote it.
    int32_t length = 99;
    Check(m->GetHeader(&length) == nullptr && length == 0, "GetHeader before BuildHeader");

    // Key frame, first frame of the stream.
    uint8_t frame[] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33, 0x44};
    uint8_t tag[64];
    // The filler lets the check on tag[30] show that PackFrame did not touch the byte just past
    // its 30-byte tag.
    std::memset(tag, 0xEE, sizeof tag);
    int32_t tagLength = 0;
    m->PackFrame(true, true, frame, sizeof frame, 0, tag, &tagLength);
    // 30 bytes are 11 of tag header, 5 of AVC prefix, the 10-byte frame and 4 of trailer. The data
    // size 0x0F is 5 + 10, and the trailer 0x1A is 11 + 15. The start code has become the NAL
    // length 00 00 00 06.
    const uint8_t keyTag[] = {0x09, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x17, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
                              0x65, 0x88, 0x84, 0x00, 0x33, 0x44, 0x00, 0x00, 0x00, 0x1A};
    Check(tagLength == 30 && Equal(tag, keyTag, 30) && tag[30] == 0xEE, "key frame tag");
    // PackFrame changes the caller's buffer in place, so a frame array must not be packed twice;
    // the later calls each bring their own.
    Check(frame[3] == 0x06, "start code rewritten in the host's frame");

    // The stream header.
    StreamInfo info = sample::Info();
    const uint8_t* header = nullptr;
    int32_t headerLength = 0;
    m->BuildHeader(&info, &header, &headerLength);
    // The script tag's data size 0x9B is 155, so the next tag starts at 13 + 11 + 155 + 4 = 183,
    // the offset used for the AVC tag below. That tag takes 41 bytes, which puts the audio tag at
    // 224 and the end at 243.
    const uint8_t prologue[] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09,
                                0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x9B};
    // 1280 is 1.25 * 2^10 as a big-endian IEEE double: exponent 1023 + 10 = 0x409, then the
    // fraction 0.25 as the digit 4.
    const uint8_t width[] = {0x40, 0x94, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const uint8_t avc[] = {0x09, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1,
                           0x00, 0x06, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x01, 0x00, 0x04,
                           0x68, 0xEB, 0xE3, 0xCB, 0x00, 0x00, 0x00, 0x25};
    const uint8_t audio[] = {0x08, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0xAF, 0x00, 0x12, 0x10, 0x00, 0x00, 0x00, 0x0F};
    Check(header != nullptr && headerLength == 243, "header of 243 bytes");
    // The fixed offsets below are only readable once the length is known to be right.
    if (header != nullptr && headerLength == 243) {
        Check(Equal(header, prologue, sizeof prologue), "file header and script tag");
        Check(Equal(header + 106, width, 8), "width as a double");
        Check(Equal(header + 183, avc, sizeof avc), "AVC sequence-header tag");
        Check(Equal(header + 224, audio, sizeof audio), "audio sequence-header tag");
    }
    int32_t again = 0;
    Check(m->GetHeader(&again) == header && again == headerLength, "GetHeader after BuildHeader");

    // AAC frame 1500 ms after a base, and 64-bit times on a 32-bit machine.
    IFlvPacketManager* t = create();
    // A fresh manager is used because m already took its first frame at time 0, and tag times
    // count from the first frame. This call also redirects header to t's data, so the comparison
    // with m's header has to come earlier.
    t->BuildHeader(&info, &header, &headerLength);
    // Times are in units of 100 ns, 10000 to the millisecond, so the base is 7 ms.
    const int64_t base = 7LL * 10000;
    uint8_t first[] = {0x00, 0x00, 0x00, 0x01, 0x65};
    t->PackFrame(true, true, first, sizeof first, base, tag, &tagLength);
    uint8_t aacFrame[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    t->PackFrame(false, false, aacFrame, sizeof aacFrame, base + 1500LL * 10000, tag, &tagLength);
    // The time 1500 is 0x0005DC. The data size 7 is AF 01 plus five payload bytes, and the trailer
    // 0x12 is 11 + 7.
    const uint8_t aacTag[] = {0x08, 0x00, 0x00, 0x07, 0x00, 0x05, 0xDC, 0x00, 0x00, 0x00, 0x00,
                              0xAF, 0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x12};
    Check(tagLength == 22 && Equal(tag, aacTag, 22), "AAC tag 1500 ms after the base");

    uint8_t later[] = {0x00, 0x00, 0x00, 0x01, 0x41};
    t->PackFrame(true, false, later, sizeof later, base + (1LL << 24) * 10000, tag, &tagLength);
    // The low 24 bits of the time come first and the top 8 bits follow, so 2^24 shows up only in
    // the fourth byte.
    const uint8_t time24[] = {0x00, 0x00, 0x00, 0x01};
    Check(tagLength == 25 && Equal(tag + 4, time24, 4), "2^24 ms after the base: 00 00 00 01");
    uint8_t earlier[] = {0x00, 0x00, 0x00, 0x01, 0x41};
    t->PackFrame(true, false, earlier, sizeof earlier, base - 10000, tag, &tagLength);
    const uint8_t minus1[] = {0xFF, 0xFF, 0xFF, 0xFF};
    Check(tagLength == 25 && Equal(tag + 4, minus1, 4), "1 ms before the base: FF FF FF FF");

    destroy(t);
    destroy(m);
    // Destroying null must be harmless; a crash here fails the run.
    destroy(nullptr);
    // Must follow the destroy calls: their code and the managers' vtables live in the DLL.
    FreeLibrary(module);
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
