// Inputs shared by the benchmarks.
#ifndef FLVPACK_BENCH_BENCH_SUPPORT_H
#define FLVPACK_BENCH_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace flvbench {

// An Annex B frame of one slice NAL unit, `size` bytes with the start code:
// bytes as entropy-coded slice data looks (a zero now and then, never two in
// a row, so no 00 00 0x inside).
inline std::vector<uint8_t> SliceFrame(size_t size, uint32_t seed = 1) {
    std::vector<uint8_t> f(size);
    std::mt19937 rng(seed);
    for (size_t i = 4; i < size; ++i) {
        auto b = static_cast<uint8_t>(rng());
        if (b == 0 && f[i - 1] == 0) b = 0x5A;
        f[i] = b;
    }
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    if (size > 4) f[4] = 0x41;  // non-IDR slice NAL header
    return f;
}

// Restores the start code that PackFrame rewrote.
inline void RestoreStartCode(std::vector<uint8_t>& f) {
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
}

// Parameter sets of a 1280x720 High profile stream.
inline const std::vector<uint8_t>& Sps() {
    static const std::vector<uint8_t> sps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05,
                                             0xBB, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00,
                                             0x00, 0x03, 0x03, 0xC0, 0xF1, 0x83, 0x19, 0x60};
    return sps;
}
inline const std::vector<uint8_t>& Pps() {
    static const std::vector<uint8_t> pps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    return pps;
}

}  // namespace flvbench

#endif
