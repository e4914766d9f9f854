// Internals of the start-code rewriter shared by its vector block loops.
#ifndef FLVPACK_FLV_START_CODE_SCAN_H
#define FLVPACK_FLV_START_CODE_SCAN_H

#include <cstddef>
#include <cstdint>

namespace flvpack::flv::scan {

// Block loops copy whole 64-byte blocks while the candidate at the last byte
// of a block can still be checked (it reads 3 bytes further).
constexpr size_t kBlock = 64;
constexpr size_t kLookahead = 3;
// The frame's own leading start code: replaced, never a candidate.
constexpr uint64_t kFirstStartCode = 0xF;

// `zeros` has bit k set where frame[base + k] is 00 and, for k < 63, so is
// the byte after it: the positions where a start code may begin. Every
// start code found there closes the NAL unit of the one at `prev` (patched
// in the frame and in the copy) and becomes the new `prev`.
size_t TakeCandidates(uint8_t* frame, uint8_t* out, size_t base, uint64_t zeros, size_t prev);

// Copies and scans whole blocks from the start of the frame; returns how
// many bytes they covered and updates `prev`.
size_t CopyBlocksSse2(uint8_t* frame, size_t length, uint8_t* out, size_t& prev);  // SSE2 CPUs

size_t CopyBlocksAvx2(uint8_t* frame, size_t length, uint8_t* out, size_t& prev);

// Bit k set where p[k] is 00, for the 64 bytes at p.
uint64_t ZeroBytesSse2(const uint8_t* p);

// 64 bits of "byte is 00", shifted to "00 00 pair starts here" (bit 63 is
// kept when its byte is 00: its partner lies in the next block).
// (static: each file keeps its own copy, built for its own instruction set)
static inline uint64_t PairStarts(uint64_t zeroBytes) {
    return zeroBytes & ((zeroBytes >> 1) | (uint64_t{1} << 63));
}

}  // namespace flvpack::flv::scan

#endif
