#include "flv/start_code_rewriter.h"

#include <cstring>

#include "common/byte_writer.h"

#if defined(__SSE2__)
#define FLVPACK_HAVE_SSE2 1
#include <emmintrin.h>
#endif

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

}  // namespace

void RewriteStartCodesAndCopyPortable(uint8_t* frame, size_t length, uint8_t* out) {
    // Copy first: the scan then patches both buffers as it finds lengths.
    std::memcpy(out, frame, length);
    const size_t last = ScanTail(frame, length, out, 4, 0);
    SetLength(frame, out, last, length);
}

#if FLVPACK_HAVE_SSE2

// One pass that copies 16 bytes at a time and, from the same loads, finds
// the positions of 00 00 pairs; only those are looked at further. Slice data
// has few zero bytes, so the scan costs little over the copy itself.
void RewriteStartCodesAndCopy(uint8_t* frame, size_t length, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    size_t prev = 0;
    size_t i = 0;
    // A candidate at i + 15 is checked up to i + 18.
    for (; i + 19 <= length; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), a);
        auto pairs = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))));
        while (pairs != 0) {
            const size_t p = i + static_cast<size_t>(__builtin_ctz(pairs));
            pairs &= pairs - 1;
            // Bytes before p are all copied, so the previous start code can
            // be patched in both buffers; the one at p is still unread.
            if (p >= prev + 4 && frame[p + 2] == 0 && frame[p + 3] == 1) {
                SetLength(frame, out, prev, p);
                prev = p;
            }
        }
    }
    std::memcpy(out + i, frame + i, length - i);
    const size_t last = ScanTail(frame, length, out, i > prev + 4 ? i : prev + 4, prev);
    SetLength(frame, out, last, length);
}

#else

void RewriteStartCodesAndCopy(uint8_t* frame, size_t length, uint8_t* out) {
    RewriteStartCodesAndCopyPortable(frame, length, out);
}

#endif

}  // namespace flvpack::flv
