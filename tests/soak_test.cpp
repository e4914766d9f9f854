// One manager, a million mixed frames: times past 2^31 and 2^32 ms, a header
// rebuild every 1000 frames. The output is walked as one FLV stream as it is
// produced, and the process's memory stays flat.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>

#include "flv_reference.h"
#include "flvpack.h"
#include "test_support.h"

// Live heap blocks of this binary (live_blocks.cpp).
long LiveHeapBlocks();

namespace {

using flvref::Be;

// Resident set size in KiB (Linux), 0 elsewhere.
long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * 4;
}

TEST(Soak, MillionFramesPastTwoToTheThirtyTwoMilliseconds) {
    constexpr int kFrames = 1000000;
    // 4.5 s per frame on average: the last frames are far past 2^32 ms.
    constexpr int64_t kStep = 45000000;
    const int64_t base = 777;

    IFlvPacketManager* m = CreateFlvPacketManager();
    const flvtest::Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0x95};
    const flvtest::Bytes pps = {0x68, 0xCE};
    const flvtest::Bytes aac = {0xAF, 0x00, 0x11, 0x90};
    StreamInfo info = flvtest::Describe(sps, pps, aac, 0xAF, 320, 240, 0);
    const uint8_t* header = nullptr;
    int32_t headerLength = 0;
    m->BuildHeader(&info, &header, &headerLength);
    ASSERT_EQ(headerLength, 183 + 38 + 19);

    std::mt19937 rng(99);
    std::vector<uint8_t> frame(3000), tag(3100);
    bool past31 = false, past32 = false;
    int64_t first = 0;
    long rssEarly = 0, liveEarly = 0;
    for (int i = 0; i < kFrames; ++i) {
        const bool video = rng() % 3 != 0;
        const size_t size = 4 + rng() % 2000;
        // Never 00 00 01: a 3-byte start code is refused.
        for (size_t k = 0; k < size; k += 4) frame[k] = static_cast<uint8_t>(2 + rng() % 254);
        if (video) {
            frame[0] = frame[1] = frame[2] = 0;
            frame[3] = 1;
        }
        const int64_t t = base + int64_t{i} * kStep + static_cast<int64_t>(rng() % 10000);
        int32_t length = 0;
        m->PackFrame(video, i % 50 == 0, frame.data(), static_cast<uint32_t>(size), t, tag.data(),
                     &length);
        // Framing of this tag, as a reader walking the stream sees it.
        const uint32_t headerSize = video ? 16 : 13;
        ASSERT_EQ(length, static_cast<int32_t>(headerSize + size + 4)) << i;
        const uint32_t dataSize = Be(tag.data() + 1, 3);
        ASSERT_EQ(tag[0], video ? 9 : 8) << i;
        ASSERT_EQ(dataSize + 15, static_cast<uint32_t>(length)) << i;
        ASSERT_EQ(Be(tag.data() + length - 4, 4), 11 + dataSize) << i;
        if (i == 0) first = t;  // the first non-zero timestamp is the base
        const uint64_t ms = static_cast<uint64_t>((t - first) / 10000);
        const uint32_t stamped = Be(tag.data() + 4, 3) | uint32_t{tag[7]} << 24;
        ASSERT_EQ(stamped, static_cast<uint32_t>(ms)) << i;
        past31 |= ms >= (uint64_t{1} << 31);
        past32 |= ms >= (uint64_t{1} << 32);

        if (i % 1000 == 999) {
            info.videoDataRate = i;
            m->BuildHeader(&info, &header, &headerLength);
            ASSERT_EQ(headerLength, 183 + 38 + 19);
        }
        if (i == kFrames / 10) {
            rssEarly = ResidentKiB();
            liveEarly = LiveHeapBlocks();
        }
    }
    EXPECT_EQ(LiveHeapBlocks(), liveEarly) << "heap blocks kept across calls";
    DestroyFlvPacketManager(m);
    EXPECT_TRUE(past31);
    EXPECT_TRUE(past32);
    const long rssLate = ResidentKiB();
    std::printf("resident memory: %ld KiB after 10%% of the frames, %ld KiB at the end\n", rssEarly,
                rssLate);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Sanitizers hold freed memory back, so the resident size means
    // something only in a plain build.)
    EXPECT_LE(rssLate - rssEarly, 1024) << "memory grew while packing";
#endif
}

}  // namespace
