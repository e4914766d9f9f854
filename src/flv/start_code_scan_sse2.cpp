// The vector scan with SSE2. On the 32-bit target this file alone is built
// with -msse2 and called only on CPUs that have it.
#include <emmintrin.h>

#include "flv/start_code_scan.h"

namespace flvpack::flv::scan {
namespace {

// Copies 64 bytes and, from the same loads, tests for zero bytes; the mask is
// built only for blocks that hold one. Slice data has few zero bytes, so the
// scan costs little over the copy itself.
struct Sse2Block {
    static constexpr size_t kUnroll = 1;
    static uint64_t CopyZeros(const uint8_t* from, uint8_t* to) {
        const __m128i zero = _mm_setzero_si128();
        __m128i v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * k), v[k]);
        }
        const __m128i least = _mm_min_epu8(_mm_min_epu8(v[0], v[1]), _mm_min_epu8(v[2], v[3]));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) == 0) return 0;
        uint64_t zeros = 0;
        for (int k = 0; k < 4; ++k) {
            const auto m = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], zero)));
            zeros |= uint64_t{m} << (16 * k);
        }
        return zeros;
    }
};

}  // namespace

bool RewriteSse2(uint8_t* frame, size_t length, uint8_t* out) {
    return RewriteBlocks<Sse2Block>(frame, length, out);
}

}  // namespace flvpack::flv::scan
