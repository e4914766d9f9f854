#include "flv/start_code_rewriter.h"

#include <cstring>

#include "flv/start_code_scan.h"

namespace flvpack::flv {
namespace {

// The vector paths are built for x86 only and run where the CPU has the
// instructions (SSE2 is always there on x86-64, nearly always on the
// 32-bit target).
#if defined(FLVPACK_HAVE_AVX2_SCAN)
bool HaveAvx2() { return __builtin_cpu_supports("avx2") != 0; }
#endif
#if defined(FLVPACK_HAVE_AVX512_SCAN)
// (The compiler's check covers the operating system's support for the
// 512-bit registers too.)
bool HaveAvx512() { return __builtin_cpu_supports("avx512bw") != 0; }
#endif
#if defined(FLVPACK_HAVE_SSE2_SCAN) && defined(__x86_64__)
bool HaveSse2() { return true; }
#elif defined(FLVPACK_HAVE_SSE2_SCAN)
bool HaveSse2() { return __builtin_cpu_supports("sse2") != 0; }
#endif

}  // namespace

namespace scan {

size_t TakeCandidates(uint8_t* frame, uint8_t* out, size_t base, uint64_t pairs, size_t prev) {
    while (pairs != 0) {
#if defined(__GNUC__)
        const auto k = static_cast<size_t>(__builtin_ctzll(pairs));
#else
        size_t k = 0;
        while (((pairs >> k) & 1) == 0) ++k;
#endif
        pairs &= pairs - 1;
        const size_t p = base + k;
        // Bytes before p are copied already, so the previous start code can
        // be patched in both buffers; the one at p is still unread.
        if (p < prev + 4) continue;
        if (IsStartCode(frame + p)) {
            WriteNalLength(frame, out, prev, p);
            prev = p;
        } else if (frame[p + 2] == 1 && IsShortStartCode(frame, p)) {
            RestoreStartCodes(frame, prev);
            return kRefused;
        }
    }
    return prev;
}

// One copy, then a scan in which the byte at p + 2 decides how far to move:
// unless it is 00 or 01, no start code of either size begins at p, p + 1 or
// p + 2. Where it is 01, a 4-byte start code may begin at p - 1 (taken when
// the scan stood there) and a 3-byte one at p.
bool RewritePortable(uint8_t* frame, size_t length, uint8_t* out) {
    std::memcpy(out + 4, frame + 4, length - 4);
    size_t prev = 0;
    size_t p = 4;
    while (p + 3 <= length) {
        const uint8_t b2 = frame[p + 2];
        if (b2 > 1) {
            p += 3;
            continue;
        }
        if (p + 4 <= length && p >= prev + 4 && IsStartCode(frame + p)) {
            WriteNalLength(frame, out, prev, p);
            prev = p;
            p += 4;
            continue;
        }
        if (b2 == 1 && p >= prev + 4 && IsShortStartCode(frame, p)) {
            RestoreStartCodes(frame, prev);
            return false;
        }
        ++p;
    }
    WriteNalLength(frame, out, prev, length);
    return true;
}

}  // namespace scan

bool ScanPathAvailable(ScanPath path) { return RewriteFor(path) != nullptr; }

RewriteFunction RewriteFor(ScanPath path) {
    switch (path) {
        case ScanPath::Portable:
            return scan::RewritePortable;
        case ScanPath::Sse2:
#if defined(FLVPACK_HAVE_SSE2_SCAN)
            if (HaveSse2()) return scan::RewriteSse2;
#endif
            return nullptr;
        case ScanPath::Avx2:
#if defined(FLVPACK_HAVE_AVX2_SCAN)
            if (HaveAvx2()) return scan::RewriteAvx2;
#endif
            return nullptr;
        case ScanPath::Avx512:
#if defined(FLVPACK_HAVE_AVX512_SCAN)
            if (HaveAvx512()) return scan::RewriteAvx512;
#endif
            return nullptr;
    }
    return nullptr;
}

RewriteFunction BestRewrite() {
    if (RewriteFunction f = RewriteFor(ScanPath::Avx512)) return f;
    if (RewriteFunction f = RewriteFor(ScanPath::Avx2)) return f;
    if (RewriteFunction f = RewriteFor(ScanPath::Sse2)) return f;
    return scan::RewritePortable;
}

}  // namespace flvpack::flv
