// Internals of the start-code rewriter shared by its implementations.
//
// The vector implementations live in files built for their own instruction
// set. Everything here that they use is static (internal linkage), so each
// file keeps its own copy and no vector code can be picked by the linker for
// a function that the rest of the library calls.
#ifndef FLVPACK_FLV_START_CODE_SCAN_H
#define FLVPACK_FLV_START_CODE_SCAN_H

#include <cstddef>
#include <cstdint>

namespace flvpack::flv::scan {

// Block loops copy whole 64-byte blocks while the candidate at the last byte
// of a block can still be checked (it reads 3 bytes further).
constexpr size_t kBlock = 64;
constexpr size_t kLookahead = 3;
constexpr size_t kStartCodeSize = 4;

static inline bool IsStartCode(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// What TakeCandidates returns for a frame it refuses.
constexpr size_t kRefused = ~size_t{0};

// A 3-byte start code 00 00 01 at p (p >= 4), not the tail of a 4-byte one:
// the byte before it is not 00 (at p = 4 that byte belongs to the frame's own
// start code, which is never read, and counts as its 01). A NAL unit never
// holds 00 00 01 (emulation prevention), so such a frame would give a tag
// whose NAL unit lengths swallow a start code and a slice: it is refused.
static inline bool IsShortStartCode(const uint8_t* frame, size_t p) {
    return frame[p] == 0 && frame[p + 1] == 0 && frame[p + 2] == 1 &&
           (p == kStartCodeSize || frame[p - 1] != 0);
}

// A refused frame gets its start codes back: those found before `prev` were
// patched into lengths, which lead from one to the next. The first four
// bytes are the caller's to restore (they were never read).
static inline void RestoreStartCodes(uint8_t* frame, size_t prev) {
    size_t at = 0;
    while (at < prev) {
        const size_t next = at + kStartCodeSize +
                            (size_t{frame[at]} << 24 | size_t{frame[at + 1]} << 16 |
                             size_t{frame[at + 2]} << 8 | size_t{frame[at + 3]});
        if (at != 0) {
            frame[at] = frame[at + 1] = frame[at + 2] = 0;
            frame[at + 3] = 1;
        }
        at = next;
    }
}

// The frame ends in a 3-byte start code (the candidates stop 4 bytes before
// the end, so the last 3 are looked at once here).
static inline bool EndsInShortStartCode(const uint8_t* frame, size_t length, size_t prev) {
    return length >= prev + kStartCodeSize + 3 && IsShortStartCode(frame, length - 3);
}

static inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The NAL unit behind the start code at `at` ends at `end`: its length
// replaces the start code, in the frame and in the copy.
static inline void WriteNalLength(uint8_t* frame, uint8_t* out, size_t at, size_t end) {
    const auto length = static_cast<uint32_t>(end - at - 4);
    StoreBe32(frame + at, length);
    StoreBe32(out + at, length);
}

// `pairs` has bit k set where frame[base + k] and the byte after it are 00:
// the positions where a start code may begin. Every start code found there
// closes the NAL unit of the one at `prev` (patched in both buffers) and
// becomes the new `prev`. Scalar, and rare in slice data. A 3-byte start code
// there restores the frame's start codes after the first and gives kRefused.
size_t TakeCandidates(uint8_t* frame, uint8_t* out, size_t base, uint64_t pairs, size_t prev);

// Frames shorter than a block, and targets without a vector path.
bool RewritePortable(uint8_t* frame, size_t length, uint8_t* out);

bool RewriteSse2(uint8_t* frame, size_t length, uint8_t* out);
bool RewriteAvx2(uint8_t* frame, size_t length, uint8_t* out);
bool RewriteAvx512(uint8_t* frame, size_t length, uint8_t* out);

// The one algorithm of the vector paths. `Block::CopyZeros(from, to)` copies
// the 64 bytes at `from` to `to` and returns bit k set where from[k] is 00
// (it may return 0 for a block without any 00 byte).
//
template <typename Block>
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static size_t
TakeStep(uint8_t* frame, uint8_t* out, size_t i, size_t prev) {
    for (size_t b = 0; b < Block::kUnroll; ++b) {
        const uint64_t zeros = Block::Zeros(frame + i + b * kBlock);
        const uint64_t pairs = zeros & ((zeros >> 1) | (uint64_t{1} << 63));
        if (pairs != 0) {
            prev = TakeCandidates(frame, out, i + b * kBlock, pairs, prev);
            if (prev == kRefused) break;
        }
    }
    return prev;
}

// Whole blocks are copied and scanned from byte 4, after the frame's own
// start code: those 4 bytes are never read (they become the first NAL
// unit's length), so no block needs a mask for them, and a block load does
// not wait on the host's last stores there. The rest of the frame (under
// 67 bytes) is one window of 64 bytes starting where the blocks stopped, or
// 64 bytes back from the end, whichever is first. The last 64 bytes are
// always copied, so the two windows cover every byte from 4 on.
template <typename Block>
static inline bool RewriteBlocks(uint8_t* frame, size_t length, uint8_t* out) {
    if (length < kBlock) return RewritePortable(frame, length, out);
    size_t prev = 0;  // the frame's own start code
    size_t i = kStartCodeSize;
    if constexpr (Block::kUnroll > 1) {
        // Several blocks a step and one test for all their candidates: in
        // slice data most steps have none, and the loop's own work is then
        // what stands between the scan and a plain copy. A step with
        // candidates scans its blocks again, one by one: the bytes the
        // scan may have patched meanwhile lie before every candidate left.
        constexpr size_t kStep = Block::kUnroll * kBlock;
        for (; i + kStep + kLookahead <= length; i += kStep) {
            uint64_t any = 0;
            for (size_t b = 0; b < Block::kUnroll; ++b) {
                const uint64_t zeros =
                    Block::CopyZeros(frame + i + b * kBlock, out + i + b * kBlock);
                any |= zeros & ((zeros >> 1) | (uint64_t{1} << 63));
            }
            if (any != 0) {
                prev = TakeStep<Block>(frame, out, i, prev);
                if (prev == kRefused) return false;
            }
        }
    }
    for (; i + kBlock + kLookahead <= length; i += kBlock) {
        const uint64_t zeros = Block::CopyZeros(frame + i, out + i);
        // Bit 63 is kept when its byte is 00: its partner is in the next block.
        const uint64_t pairs = zeros & ((zeros >> 1) | (uint64_t{1} << 63));
        if (pairs != 0) {
            prev = TakeCandidates(frame, out, i, pairs, prev);
            if (prev == kRefused) return false;
        }
    }
    const size_t last = length - kBlock;
    const size_t window = i < last ? i : last;
    uint64_t zeros = Block::CopyZeros(frame + window, out + window);
    if (window < last) Block::CopyZeros(frame + last, out + last);
    // Candidates from max(i, prev + 4) up to 4 bytes before the end.
    const size_t from = i > prev + 4 ? i : prev + 4;
    uint64_t pairs = zeros & (zeros >> 1);
    pairs &= from - window < 64 ? ~uint64_t{0} << (from - window) : 0;
    pairs &= ~uint64_t{0} >> (window + kBlock + kLookahead - length);
    if (pairs != 0) {
        prev = TakeCandidates(frame, out, window, pairs, prev);
        if (prev == kRefused) return false;
    }
    if (EndsInShortStartCode(frame, length, prev)) {
        RestoreStartCodes(frame, prev);
        return false;
    }
    WriteNalLength(frame, out, prev, length);
    return true;
}

}  // namespace flvpack::flv::scan

#endif
