// Annex B to FLV's AVC framing: every 4-byte start code 00 00 00 01 of an
// access unit becomes the big-endian length of the NAL unit behind it (up to
// the next 4-byte start code or the end), in the host's buffer, and the frame
// is copied once to the tag.
//
// Emulation prevention guarantees that 00 00 00 01 never occurs inside a NAL
// unit, so the scan cannot split one. A NAL unit's trailing zero bytes stay
// with it: in 80 00 00 00 00 01 the start code is the last four bytes. A
// 3-byte start code 00 00 01 is left alone: its length would need one more
// byte than the buffer has, and, since a NAL unit never holds 00 00 01, a
// frame with one is refused (it would give a tag whose lengths swallow a
// start code and the slice behind it).
#ifndef FLVPACK_FLV_START_CODE_REWRITER_H
#define FLVPACK_FLV_START_CODE_REWRITER_H

#include <cstddef>
#include <cstdint>

namespace flvpack::flv {

// `frame` holds `length` >= 4 bytes whose first four are a start code (they
// are overwritten unread); `out` receives `length` bytes and does not overlap.
// False: the frame holds a 3-byte start code; its start codes after the first
// four bytes are as they were (those four are the caller's to put back), and
// `out` holds part of the copy.
using RewriteFunction = bool (*)(uint8_t* frame, size_t length, uint8_t* out);

// The scan has one implementation per instruction set. A manager asks once
// for the best one this CPU runs and keeps it; tests run every one that the
// machine has against the same reference.
enum class ScanPath { Portable, Sse2, Avx2, Avx512 };
bool ScanPathAvailable(ScanPath path);
// Null when the path is not built for this target or the CPU lacks it.
RewriteFunction RewriteFor(ScanPath path);
RewriteFunction BestRewrite();

}  // namespace flvpack::flv

#endif
