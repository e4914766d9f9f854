// The block loop with AVX2, compiled with -mavx2 and called only on CPUs
// that have it. Nothing inline from shared headers is used here, so no
// AVX2 code can leak into functions the rest of the library calls.
#include <immintrin.h>

#include "flv/start_code_scan.h"

namespace flvpack::flv::scan {

size_t CopyBlocksAvx2(uint8_t* frame, size_t length, uint8_t* out, size_t& prev) {
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    uint64_t startCode = kFirstStartCode;  // bytes 0-3 are no candidates
    for (; i + kBlock + kLookahead <= length; i += kBlock) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + i + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), b);
        const auto lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
        const auto hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
        const uint64_t pairs = PairStarts(uint64_t{hi} << 32 | lo) & ~startCode;
        startCode = 0;
        if (pairs != 0) prev = TakeCandidates(frame, out, i, pairs, prev);
    }
    return i;
}

}  // namespace flvpack::flv::scan
