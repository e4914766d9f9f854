// The vector scan with AVX2, compiled with -mavx2 and called only on CPUs
// that have it.
#include <immintrin.h>

#include "flv/start_code_scan.h"

namespace flvpack::flv::scan {
namespace {

// Copies 64 bytes in two halves and, from the same loads, builds the zero-byte mask in which
// RewriteBlocks looks for start codes.
struct Avx2Block {
    // With 1, RewriteBlocks discards its multi-block step at compile time, so this type needs no
    // Zeros.
    static constexpr size_t kUnroll = 1;
    static uint64_t CopyZeros(const uint8_t* from, uint8_t* to) {
        const __m256i zero = _mm256_setzero_si256();
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), b);
        // Unsigned before widening: a zero at from[31] sets bit 31, which a signed int would
        // extend over bits 32 to 63.
        const auto lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
        const auto hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, zero)));
        return uint64_t{hi} << 32 | lo;
    }
};

}  // namespace

// Frames under 64 bytes take the portable scan instead.
bool RewriteAvx2(uint8_t* frame, size_t length, uint8_t* out) {
    return RewriteBlocks<Avx2Block>(frame, length, out);
}

}  // namespace flvpack::flv::scan
