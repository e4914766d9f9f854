// A host as one built with Microsoft's toolchain uses flvpack: it knows the
// public header only, links the import library (flvpack.lib: the DLL is
// loaded by the system, no LoadLibrary), calls the two factory functions by
// their C names and the manager through its vtable, and writes every byte it
// gets back, in hex. Built for the MSVC ABI (clang --target=i686-pc-windows-msvc,
// lld-link) it needs no C runtime: its own entry point, KERNEL32 for output.
// The same source built for Linux against libflvpack.so must print the same
// lines.
#include "flvpack.h"
#include "sample_stream.h"

namespace {

#if defined(_WIN32)
extern "C" __declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
extern "C" __declspec(dllimport) int __stdcall WriteFile(void* file, const void* data,
                                                         unsigned long size, unsigned long* written,
                                                         void* overlapped);
void Out(const char* text, unsigned long size) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), text, size, &written, nullptr);
}
#else
}  // namespace
#include <unistd.h>
namespace {
void Out(const char* text, unsigned long size) {
    const ssize_t ignored = write(1, text, size);
    (void)ignored;
}
#endif

// One line: the label, then the bytes in hex.
void Line(const char* label, const uint8_t* bytes, int32_t size) {
    char buffer[2048];
    unsigned long n = 0;
    for (const char* p = label; *p != 0 && n < 64; ++p) buffer[n++] = *p;
    buffer[n++] = ' ';
    static const char kHex[] = "0123456789abcdef";
    for (int32_t i = 0; i < size && n + 3 < sizeof buffer; ++i) {
        buffer[n++] = kHex[bytes[i] >> 4];
        buffer[n++] = kHex[bytes[i] & 15];
    }
    buffer[n++] = '\n';
    Out(buffer, n);
}

int Run() {
    IFlvPacketManager* m = CreateFlvPacketManager();
    if (m == nullptr) return 1;
    StreamInfo info = sample::Info();
    const uint8_t* header = nullptr;
    int32_t headerLength = 0;
    m->BuildHeader(&info, &header, &headerLength);
    Line("header", header, headerLength);

    // Frames through every path: a key frame, an AAC frame, a P-frame 2^24
    // ms on, one before the base (64-bit times on a 32-bit machine).
    const int64_t base = 7LL * 10000;
    uint8_t tag[64];
    int32_t tagLength = 0;
    uint8_t key[] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33, 0x44};
    m->PackFrame(true, true, key, sizeof key, base, tag, &tagLength);
    Line("key", tag, tagLength);
    Line("rewritten", key, sizeof key);
    uint8_t audio[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    m->PackFrame(false, false, audio, sizeof audio, base + 1500LL * 10000, tag, &tagLength);
    Line("audio", tag, tagLength);
    uint8_t later[] = {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A};
    m->PackFrame(true, false, later, sizeof later, base + (1LL << 24) * 10000, tag, &tagLength);
    Line("later", tag, tagLength);
    uint8_t earlier[] = {0x00, 0x00, 0x00, 0x01, 0x41, 0x9B};
    m->PackFrame(true, false, earlier, sizeof earlier, base - 10000, tag, &tagLength);
    Line("earlier", tag, tagLength);
    int32_t again = 0;
    const uint8_t* same = m->GetHeader(&again);
    Line("again", same, again);
    DestroyFlvPacketManager(m);
    DestroyFlvPacketManager(nullptr);
    return 0;
}

}  // namespace

#if defined(_WIN32)
extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned code);
// The entry point (lld-link /entry:HostEntry): no C runtime to start.
extern "C" void HostEntry() { ExitProcess(static_cast<unsigned>(Run())); }
#else
int main() { return Run(); }
#endif
