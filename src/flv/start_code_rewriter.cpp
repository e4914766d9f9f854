#include "flv/start_code_rewriter.h"

#include <cstring>

#include "common/byte_writer.h"
#include "flv/start_code_scan.h"

namespace flvpack::flv {
namespace {

bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// The NAL unit behind the start code at `at` ends at `end`: its length
// replaces the start code in the frame and in the copy.
void SetLength(uint8_t* frame, uint8_t* out, size_t at, size_t end) {
    const auto length = static_cast<uint32_t>(end - at - 4);
    put_be32(frame + at, length);
    put_be32(out + at, length);
}

// Scans [from, length) for start codes. The byte at p + 3 decides how far
// to move: unless it is 00, no start code begins at p + 1, p + 2 or p + 3,
// and unless it is 01, none begins at p. `prev` is the last start code
// found; returns the last one after the scan.
size_t ScanTail(uint8_t* frame, size_t length, uint8_t* out, size_t from, size_t prev) {
    size_t p = from;
    while (p + 4 <= length) {
        const uint8_t b3 = frame[p + 3];
        if (b3 == 0) {
            ++p;
            continue;
        }
        if (b3 == 1 && IsStartCode(frame + p)) {
            SetLength(frame, out, prev, p);
            prev = p;
        }
        p += 4;
    }
    return prev;
}

// The vector block loops are built for x86 only and run where the CPU has
// the instructions (SSE2 is always there on x86-64, nearly always on the
// 32-bit target).
#if defined(FLVPACK_HAVE_AVX2_SCAN) && defined(__GNUC__)
bool HaveAvx2() { return __builtin_cpu_supports("avx2") != 0; }
#else
bool HaveAvx2() { return false; }
#endif
#if defined(FLVPACK_HAVE_SSE2_SCAN) && defined(__x86_64__)
bool HaveSse2() { return true; }
#elif defined(FLVPACK_HAVE_SSE2_SCAN) && defined(__GNUC__)
bool HaveSse2() { return __builtin_cpu_supports("sse2") != 0; }
#else
bool HaveSse2() { return false; }
#endif

}  // namespace

namespace scan {

size_t TakeCandidates(uint8_t* frame, uint8_t* out, size_t base, uint64_t zeros, size_t prev) {
    while (zeros != 0) {
#if defined(__GNUC__)
        const auto k = static_cast<size_t>(__builtin_ctzll(zeros));
#else
        size_t k = 0;
        while (((zeros >> k) & 1) == 0) ++k;
#endif
        zeros &= zeros - 1;
        const size_t p = base + k;
        // Bytes before p are copied already, so the previous start code can
        // be patched in both buffers; the one at p is still unread.
        if (p >= prev + 4 && IsStartCode(frame + p)) {
            SetLength(frame, out, prev, p);
            prev = p;
        }
    }
    return prev;
}

}  // namespace scan

bool ScanPathAvailable(ScanPath path) {
    switch (path) {
        case ScanPath::Portable:
            return true;
        case ScanPath::Sse2:
            return HaveSse2();
        case ScanPath::Avx2:
            return HaveAvx2();
    }
    return false;
}

void RewriteStartCodesAndCopy(uint8_t* frame, size_t length, uint8_t* out, ScanPath path) {
    size_t prev = 0;
    size_t done = 0;  // bytes copied and scanned by a block loop
#if defined(FLVPACK_HAVE_AVX2_SCAN)
    if (path == ScanPath::Avx2) done = scan::CopyBlocksAvx2(frame, length, out, prev);
#endif
#if defined(FLVPACK_HAVE_SSE2_SCAN)
    if (path == ScanPath::Sse2) done = scan::CopyBlocksSse2(frame, length, out, prev);
#else
    (void)path;  // only the portable scan is built for this target
#endif
    std::memcpy(out + done, frame + done, length - done);
#if defined(FLVPACK_HAVE_SSE2_SCAN)
    if (path != ScanPath::Portable && length >= scan::kBlock) {
        // The rest in one window of the last 64 bytes: start codes may begin
        // from `done` up to 4 bytes before the end.
        const size_t window = done < length - scan::kBlock ? done : length - scan::kBlock;
        const size_t from = done > prev + 4 ? done : prev + 4;
        const uint64_t zeros = scan::ZeroBytesSse2(frame + window);
        uint64_t pairs = zeros & (zeros >> 1);
        pairs &= from - window < 64 ? ~uint64_t{0} << (from - window) : 0;
        pairs &= ~uint64_t{0} >> (window + scan::kBlock - (length - 3));
        if (pairs != 0) prev = scan::TakeCandidates(frame, out, window, pairs, prev);
        SetLength(frame, out, prev, length);
        return;
    }
#endif
    const size_t last = ScanTail(frame, length, out, done > prev + 4 ? done : prev + 4, prev);
    SetLength(frame, out, last, length);
}

void RewriteStartCodesAndCopy(uint8_t* frame, size_t length, uint8_t* out) {
    const ScanPath best = HaveAvx2()                          ? ScanPath::Avx2
                          : ScanPathAvailable(ScanPath::Sse2) ? ScanPath::Sse2
                                                              : ScanPath::Portable;
    RewriteStartCodesAndCopy(frame, length, out, best);
}

}  // namespace flvpack::flv
