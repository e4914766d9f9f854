// Video frames of several NAL units: every 4-byte start code becomes its NAL
// unit's length, in one tag.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "flv/start_code_rewriter.h"
#include "flv_reference.h"
#include "test_support.h"

using flvtest::Bytes;
using flvtest::Hex;
using flvtest::Manager;
using flvtest::ToHex;

namespace {

// Both texts are hex bytes. The rewrite swaps four bytes for four, so frame and rewritten have the
// same number of bytes.
struct AccessUnitCase {
    const char* name;
    const char* frame;
    const char* rewritten;
};

void PrintTo(const AccessUnitCase& c, std::ostream* os) { *os << c.name; }

class AccessUnits : public testing::TestWithParam<AccessUnitCase> {};

// Runs one key frame through PackFrame and compares three results with the same expected text: the
// frame as changed in the caller's buffer, the body of the tag, and the reference rewriter's
// output.
TEST_P(AccessUnits, OneTagWithLengthPrefixes) {
    const AccessUnitCase& c = GetParam();
    Manager m;
    // PackFrame writes the lengths into this buffer too, so the reference check below parses the
    // hex text again to get an unmodified frame.
    Bytes frame = Hex(c.frame);
    // A tag needs 20 bytes more than its frame. The other 20 keep the 0xEE fill, so a write just
    // past the tag shows up.
    Bytes tag(frame.size() + 40, 0xEE);
    int32_t length = 0;
    m->PackFrame(true, true, frame.data(), static_cast<uint32_t>(frame.size()), 0, tag.data(),
                 &length);
    // 11 bytes of tag header, 5 of video header and 4 of trailing tag size surround the frame: a
    // 10-byte frame gives 30 bytes, with its body at offset 16.
    ASSERT_EQ(static_cast<size_t>(length), frame.size() + 20);
    EXPECT_EQ(ToHex(frame), c.rewritten) << "host buffer";
    EXPECT_EQ(ToHex(tag.data() + 16, frame.size()), c.rewritten) << "tag body";
    EXPECT_EQ(ToHex(flvref::RewriteStartCodes(Hex(c.frame))), c.rewritten) << "reference";
    // The data size counts the video header and the frame. For a 10-byte frame it is 15, and the
    // trailing size adds the 11-byte tag header to make 26. Both fields are big-endian, and only
    // their lowest bytes are compared.
    const uint32_t dataSize = static_cast<uint32_t>(frame.size() + 5);
    EXPECT_EQ(tag[3], static_cast<uint8_t>(dataSize));
    EXPECT_EQ(tag[static_cast<size_t>(length) - 1], static_cast<uint8_t>(dataSize + 11));
    EXPECT_EQ(tag[static_cast<size_t>(length)], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    All, AccessUnits,
    testing::Values(
        AccessUnitCase{"SingleNalAsBefore", "00 00 00 01 65 88 84 00 33 44",
                       "00 00 00 06 65 88 84 00 33 44"},
        AccessUnitCase{"SpsPpsSeiTwoSlices",
                       "00 00 00 01 67 64 00 1F AC D9 "     // SPS
                       "00 00 00 01 68 EB E3 CB "           // PPS
                       "00 00 00 01 06 05 01 80 "           // SEI
                       "00 00 00 01 65 88 84 00 00 03 01 "  // IDR slice 1 (emulation prevented)
                       "00 00 00 01 65 00 A4 22",           // IDR slice 2
                       "00 00 00 06 67 64 00 1F AC D9 00 00 00 04 68 EB E3 CB "
                       "00 00 00 04 06 05 01 80 00 00 00 07 65 88 84 00 00 03 01 "
                       "00 00 00 04 65 00 A4 22"},
        AccessUnitCase{"TrailingZeroBytesStayWithTheirNal",
                       "00 00 00 01 09 F0 00 00 00 00 00 01 65 AA",
                       "00 00 00 04 09 F0 00 00 00 00 00 02 65 AA"},
        AccessUnitCase{"StartCodeAtTheEnd", "00 00 00 01 41 9A 00 00 00 01",
                       "00 00 00 02 41 9A 00 00 00 00"},
        AccessUnitCase{"BackToBackStartCodes", "00 00 00 01 00 00 00 01 41",
                       "00 00 00 00 00 00 00 01 41"},
        AccessUnitCase{"OnlyAStartCode", "00 00 00 01", "00 00 00 00"},
        // The first four bytes are replaced unread, whatever they hold.
        AccessUnitCase{"FirstFourBytesNotRead", "AB CD EF 12 41 9A", "00 00 00 02 41 9A"}),
    [](const testing::TestParamInfo<AccessUnitCase>& i) { return std::string(i.param.name); });

// A 3-byte start code (x264 writes one before every slice of a picture but
// the first) would be swallowed by the previous NAL unit's length: the frame
// is refused, with its start codes and the manager's base as they were.
TEST(AccessUnits, ThreeByteStartCodeRefused) {
    const char* kFrames[] = {
        "00 00 00 01 41 9A 00 00 01 41 9B",                    // after a slice
        "00 00 00 01 67 42 00 00 00 01 68 CE 00 00 01 65 88",  // after patched codes
        "00 00 00 01 00 00 01 65",                             // right after the first
        "00 00 00 01 41 9A 00 00 01",                          // the last three bytes
        "AB CD EF 12 41 00 00 00 01 41 00 00 01 41",           // first four unread
    };
    std::vector<Bytes> frames;
    for (const char* hex : kFrames) frames.push_back(Hex(hex));
    // Long enough for the vector paths' blocks and their tail window.
    Bytes big = Hex("00 00 00 01 65");
    big.resize(300, 0x5A);
    for (size_t at : {20u, 63u, 64u, 67u, 131u, 200u, 297u}) {
        Bytes f = big;
        f[at] = f[at + 1] = 0;
        f[at + 2] = 1;
        frames.push_back(f);
        f[100] = f[101] = f[102] = 0;  // a 4-byte start code before it (or the 3-byte one after)
        f[103] = 1;
        frames.push_back(f);
    }
    for (const Bytes& original : frames) {
        ASSERT_TRUE(flvref::HasShortStartCode(original)) << ToHex(original);
        Manager m;
        Bytes frame = original;
        Bytes tag(frame.size() + 20);
        int32_t length = 77;
        m->PackFrame(true, true, frame.data(), static_cast<uint32_t>(frame.size()), 500 * 10000,
                     tag.data(), &length);
        EXPECT_EQ(length, 0) << ToHex(original);
        EXPECT_EQ(ToHex(frame), ToHex(original)) << "the host's frame as it was";
        // No base was taken: the next frame is time 0.
        Bytes next = m.Pack(true, false, Hex("00 00 00 01 41"), 900 * 10000);
        ASSERT_EQ(next.size(), 25u);
        EXPECT_EQ(ToHex(next.data() + 4, 4), "00 00 00 00");
    }
}

// Random frames, dense in zero bytes and start codes, at every length and
// alignment that the vector loop and its tail see, copied to any offset.
TEST(StartCodeRewriter, EveryScanPathMatchesTheReference) {
    using flvpack::flv::ScanPath;
    const ScanPath kPaths[] = {ScanPath::Portable, ScanPath::Sse2, ScanPath::Avx2,
                               ScanPath::Avx512};
    size_t checked[4] = {};
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        const size_t length = 4 + rng() % (round < 10000 ? 80 : 3000);
        Bytes frame(length);
        const unsigned density = 1 + rng() % 8;
        for (auto& b : frame) {
            const unsigned r = rng() % 16;
            b = r < density ? 0 : r == density ? 1 : static_cast<uint8_t>(rng());
        }
        const size_t codes = rng() % 6;
        for (size_t k = 0; k < codes && length >= 8; ++k) {
            const size_t at = 4 + rng() % (length - 7);
            frame[at] = frame[at + 1] = frame[at + 2] = 0;
            frame[at + 3] = 1;
        }
        // Half the frames lose their 3-byte start codes, so that both the
        // refusal and the rewriting are checked at every length.
        if (round % 2 == 0) {
            for (size_t q = 4; q + 3 <= length; ++q) {
                if (frame[q] == 0 && frame[q + 1] == 0 && frame[q + 2] == 1 &&
                    (q == 4 || frame[q - 1] != 0)) {
                    frame[q + 2] = 2;
                }
            }
        }
        const bool refused = flvref::HasShortStartCode(frame);
        const Bytes want = refused ? frame : flvref::RewriteStartCodes(frame);
        for (ScanPath path : kPaths) {
            const flvpack::flv::RewriteFunction rewrite = flvpack::flv::RewriteFor(path);
            if (rewrite == nullptr) continue;
            Bytes host = frame;
            // The copy at any offset from a cache line (the AVX-512 path
            // aligns its stores), with a guard byte on either side.
            const auto at = static_cast<std::ptrdiff_t>(1 + rng() % 64);
            Bytes out(static_cast<size_t>(at) + length + 1, 0xEE);
            ASSERT_EQ(rewrite(host.data(), length, out.data() + at), !refused)
                << "path " << int(path) << " frame " << ToHex(frame);
            ++checked[static_cast<size_t>(path)];
            if (refused) {
                // The first four bytes are the caller's to put back.
                ASSERT_EQ(Bytes(host.begin() + 4, host.end()), Bytes(want.begin() + 4, want.end()))
                    << "path " << int(path) << " frame " << ToHex(frame);
                continue;
            }
            ASSERT_EQ(host, want) << "path " << int(path) << " frame " << ToHex(frame);
            ASSERT_EQ(Bytes(out.begin() + at, out.end() - 1), want)
                << "path " << int(path) << " offset " << at;
            ASSERT_EQ(out[static_cast<size_t>(at) - 1], 0xEE);
            ASSERT_EQ(out.back(), 0xEE);
        }
    }
    std::printf("frames checked per scan path (portable, SSE2, AVX2, AVX-512): %zu %zu %zu %zu\n",
                checked[0], checked[1], checked[2], checked[3]);
    EXPECT_GT(checked[0], 0u);
    // The vector paths must be built and taken where the CPU has them: a
    // build change that drops one would otherwise pass unnoticed.
#if defined(__x86_64__) && defined(__GNUC__)
    EXPECT_GT(checked[1], 0u) << "no SSE2 scan on x86-64";
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    if (avx2) {
        EXPECT_GT(checked[2], 0u) << "the CPU has AVX2 but the AVX2 scan did not run";
    }
    const bool avx512 = __builtin_cpu_supports("avx512bw") != 0;
    if (avx512) {
        EXPECT_GT(checked[3], 0u) << "the CPU has AVX-512BW but the AVX-512 scan did not run";
    }
    EXPECT_EQ(flvpack::flv::BestRewrite(), flvpack::flv::RewriteFor(avx512 ? ScanPath::Avx512
                                                                    : avx2 ? ScanPath::Avx2
                                                                           : ScanPath::Sse2));
#elif defined(__i386__) && defined(__GNUC__)
    if (__builtin_cpu_supports("sse2")) {
        EXPECT_GT(checked[1], 0u) << "no SSE2 scan on this CPU";
    }
#endif
}

}  // namespace
