// The block loop with SSE2. On the 32-bit target this file alone is built
// with -msse2 and called only on CPUs that have it; nothing inline from
// shared headers with external linkage is used here, so no SSE2 code can
// leak into functions the rest of the library calls.
#include <emmintrin.h>

#include "flv/start_code_scan.h"

namespace flvpack::flv::scan {

// One pass that copies 64 bytes at a time and, from the same loads, tests
// for zero bytes; only blocks that hold one are looked at further. Slice
// data has few zero bytes, so the scan costs little over the copy itself.
size_t CopyBlocksSse2(uint8_t* frame, size_t length, uint8_t* out, size_t& prev) {
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    uint64_t startCode = kFirstStartCode;  // bytes 0-3 are no candidates
    for (; i + kBlock + kLookahead <= length; i += kBlock) {
        __m128i v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i + 16 * k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16 * k), v[k]);
        }
        const __m128i least = _mm_min_epu8(_mm_min_epu8(v[0], v[1]), _mm_min_epu8(v[2], v[3]));
        const uint64_t skip = startCode;
        startCode = 0;
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) == 0) continue;
        uint64_t zeros = 0;
        for (int k = 0; k < 4; ++k) {
            const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], zero)));
            zeros |= uint64_t{m} << (16 * k);
        }
        const uint64_t pairs = PairStarts(zeros) & ~skip;
        if (pairs != 0) prev = TakeCandidates(frame, out, i, pairs, prev);
    }
    return i;
}

// Bit k set where p[k] is 00, over 64 bytes; loads only.
uint64_t ZeroBytesSse2(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        zeros |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)))}
                 << (16 * k);
    }
    return zeros;
}

}  // namespace flvpack::flv::scan
