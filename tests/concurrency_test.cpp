// Managers share nothing: many threads, each driving its own managers at the
// same time, get exactly the bytes that one thread gets alone. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_support.h"

using flvtest::Bytes;

namespace {

// One stream's worth of calls on a fresh manager; returns every byte out.
Bytes DriveStream(int seed) {
    IFlvPacketManager* m = CreateFlvPacketManager();
    Bytes out;
    // The seed goes into the parameter set, the width, the timestamps and the frame bytes, so
    // state leaking from one manager to another would change the output.
    const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC, static_cast<uint8_t>(seed)};
    const Bytes pps = {0x68, 0xEB, 0xE3, 0xCB};
    const Bytes aac = {0xAF, 0x00, 0x12, 0x10};
    const StreamInfo info = flvtest::Describe(sps, pps, aac, 0xAF, 640 + seed, 360, seed);
    const uint8_t* header = nullptr;
    int32_t length = 0;
    m->BuildHeader(&info, &header, &length);
    // Copied at once, because the header lies in the manager's own buffer, which is freed on
    // destruction.
    out.insert(out.end(), header, header + length);
    // Frames are at most 539 bytes, and a tag adds no more than 20.
    Bytes tag(600);
    for (int i = 0; i < 400; ++i) {
        Bytes frame(static_cast<size_t>(40 + (i * 7 + seed) % 500), static_cast<uint8_t>(i + seed));
        frame[0] = frame[1] = frame[2] = 0;
        frame[3] = 1;
        const bool video = i % 3 != 0;
        // In 100 ns units: frames are 20 ms apart. The start is not 0, which the manager reads as
        // no base taken yet.
        const int64_t t = 1000000 + int64_t{seed} * 10000 + int64_t{i} * 200000;
        m->PackFrame(video, i % 30 == 0, frame.data(), static_cast<uint32_t>(frame.size()), t,
                     tag.data(), &length);
        out.insert(out.end(), tag.begin(), tag.begin() + length);
        // Rebuilding the header in mid-stream must keep it in the same buffer.
        if (i % 100 == 99) {
            m->BuildHeader(&info, &header, &length);
            int32_t again = 0;
            EXPECT_EQ(m->GetHeader(&again), header);
        }
    }
    DestroyFlvPacketManager(m);
    return out;
}

TEST(Concurrency, ThreadsWithTheirOwnManagers) {
    constexpr int kThreads = 8;
    constexpr int kStreamsPerThread = 6;
    std::vector<Bytes> alone;
    for (int s = 0; s < kThreads * kStreamsPerThread; ++s) alone.push_back(DriveStream(s));

    // Sized before the threads start, so no element moves while they run.
    std::vector<Bytes> together(alone.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &together] {
            for (int k = 0; k < kStreamsPerThread; ++k) {
                // Each thread fills its own slots, thread 2 those from 12 to 17, so no lock is
                // needed.
                const int s = t * kStreamsPerThread + k;
                together[static_cast<size_t>(s)] = DriveStream(s);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (size_t s = 0; s < alone.size(); ++s) EXPECT_EQ(together[s], alone[s]) << "stream " << s;
}

}  // namespace
