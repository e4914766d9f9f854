// The vector scan with AVX-512BW, compiled with -mavx512bw and called only
// on CPUs that have it: a whole 64-byte block in one register, its zero
// bytes straight into a 64-bit mask.
#include <immintrin.h>

#include "flv/start_code_scan.h"

namespace flvpack::flv::scan {
namespace {

struct Avx512Block {
    static constexpr size_t kUnroll = 4;
    static uint64_t CopyZeros(const uint8_t* from, uint8_t* to) {
        const __m512i a = _mm512_loadu_si512(from);
        _mm512_storeu_si512(to, a);
        return _mm512_cmpeq_epi8_mask(a, _mm512_setzero_si512());
    }
    static uint64_t Zeros(const uint8_t* from) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(from), _mm512_setzero_si512());
    }
};

}  // namespace

bool RewriteAvx512(uint8_t* frame, size_t length, uint8_t* out) {
    return RewriteBlocks<Avx512Block>(frame, length, out);
}

}  // namespace flvpack::flv::scan
