// PackFrame against a memcpy of the same bytes, BuildHeader, per-thread
// scaling and allocations per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "flvpack.h"

namespace flvbench {
extern std::atomic<size_t> g_allocations;
}

namespace {

using flvbench::RestoreStartCode;
using flvbench::SliceFrame;

// The largest size here must stay within the tag buffer of BM_PackFrameAllocations, which is
// allocated for 1 << 20 bytes of payload.
const std::vector<int64_t> kVideoSizes = {64, 256, 4096, 65536, 1 << 20};
const std::vector<int64_t> kAudioSizes = {64, 512};

// The constructor builds a header at once because PackFrame refuses audio until BuildHeader has
// supplied the audio tag flags. With 0xAF the high nibble is 0xA, which selects the 13-byte audio
// prefix (tag header, flags, packet type) that the audio benchmarks size their buffers for.
struct Manager {
    Manager() : m(CreateFlvPacketManager()) {
        StreamInfo info{};
        info.audioTagFlags = 0xAF;
        info.sps = flvbench::Sps().data();
        info.spsLength = static_cast<uint32_t>(flvbench::Sps().size());
        info.pps = flvbench::Pps().data();
        info.ppsLength = static_cast<uint32_t>(flvbench::Pps().size());
        const uint8_t* header;
        int32_t length;
        m->BuildHeader(&info, &header, &length);
    }
    ~Manager() { DestroyFlvPacketManager(m); }
    IFlvPacketManager* m;
};

// Counts payload bytes only, not the tag bytes around them, so that a PackFrame rate and the
// memcpy rate for the same size compare directly.
void SetBytes(benchmark::State& state, size_t size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Packs one video frame of `size` bytes per iteration on a manager of its own.
void PackVideoFrames(benchmark::State& state, size_t size, uint32_t seed) {
    Manager m;
    std::vector<uint8_t> frame = SliceFrame(size, seed);
    // 16 bytes go before the video payload (11 of tag header, 5 of AVC prefix) and 4 after it for
    // PreviousTagSize, so a 64-byte frame makes an 84-byte tag.
    std::vector<uint8_t> tag(size + 20);
    int32_t length = 0;
    // PackFrame takes the first non-zero timestamp as its time base. Timestamps count 10000 to the
    // millisecond, so the step of 400000 below puts the tags 40 ms apart.
    int64_t t = 1;
    for (auto _ : state) {
        // PackFrame rewrites the start codes inside the caller's frame. Without restoring them,
        // every iteration after the first would pack a frame with no start code left and measure
        // different work.
        RestoreStartCode(frame);
        m.m->PackFrame(true, false, frame.data(), static_cast<uint32_t>(size), t += 400000,
                       tag.data(), &length);
        // These two calls make the compiler treat the tag's bytes as read, so the writes can't be
        // dropped as dead stores.
        benchmark::DoNotOptimize(tag.data());
        benchmark::ClobberMemory();
    }
}

void BM_PackFrameVideo(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    PackVideoFrames(state, size, 1);
    SetBytes(state, size);
}

void BM_MemcpyVideo(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> frame = SliceFrame(size);
    std::vector<uint8_t> tag(size + 20);
    for (auto _ : state) {
        // The copy doesn't need this, but the PackFrame loop pays for it inside its timed region,
        // so the baseline has to pay the same.
        RestoreStartCode(frame);
        // Copies to offset 16, where PackFrame puts a video payload, so both write to the same
        // position in the buffer.
        std::memcpy(tag.data() + 16, frame.data(), size);
        benchmark::DoNotOptimize(tag.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, size);
}

void BM_PackFrameAudio(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    Manager m;
    std::vector<uint8_t> frame = SliceFrame(size, 7);
    // 13 bytes before the AAC payload and 4 after it.
    std::vector<uint8_t> tag(size + 17);
    int32_t length = 0;
    int64_t t = 1;
    for (auto _ : state) {
        // No start code is restored here because PackFrame leaves audio frames unmodified. The
        // step of 232200 is 23.22 ms.
        m.m->PackFrame(false, false, frame.data(), static_cast<uint32_t>(size), t += 232200,
                       tag.data(), &length);
        benchmark::DoNotOptimize(tag.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, size);
}

void BM_MemcpyAudio(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> frame = SliceFrame(size, 7);
    std::vector<uint8_t> tag(size + 17);
    for (auto _ : state) {
        std::memcpy(tag.data() + 13, frame.data(), size);
        benchmark::DoNotOptimize(tag.data());
        benchmark::ClobberMemory();
    }
    SetBytes(state, size);
}

void BM_BuildHeader(benchmark::State& state) {
    Manager m;
    StreamInfo info{};
    const uint8_t aac[] = {0xAF, 0x00, 0x12, 0x10};
    info.audioHeader = aac;
    info.audioHeaderLength = sizeof aac;
    info.width = 1280;
    info.height = 720;
    info.videoDataRate = 2500;
    info.sps = flvbench::Sps().data();
    info.spsLength = static_cast<uint32_t>(flvbench::Sps().size());
    info.pps = flvbench::Pps().data();
    info.ppsLength = static_cast<uint32_t>(flvbench::Pps().size());
    info.audioTagFlags = 0xAF;
    const uint8_t* header = nullptr;
    int32_t length = 0;
    // Manager has already built one header in its constructor, so each iteration measures a
    // rebuild on a manager in use, not the first build.
    for (auto _ : state) {
        m.m->BuildHeader(&info, &header, &length);
        benchmark::DoNotOptimize(header);
    }
}

// One manager per thread, 4 KiB frames: throughput per thread should stay
// flat while threads fit the cores (managers share nothing).
void BM_PackFrameThreads(benchmark::State& state) {
    // Each thread runs this function itself and so gets its own manager, frame and tag buffer. The
    // index is offset by one to give each thread a different non-zero seed.
    PackVideoFrames(state, 4096, static_cast<uint32_t>(state.thread_index() + 1));
    // Counters are summed over the threads; kAvgThreadsRate then divides by the thread count and
    // by the elapsed time, giving frames per second for one thread.
    state.counters["frames_per_thread"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreadsRate);
}

// Allocations per PackFrame call, over video and audio frames of every size.
void BM_PackFrameAllocations(benchmark::State& state) {
    Manager m;
    std::vector<std::vector<uint8_t>> frames;
    for (int64_t s : kVideoSizes) frames.push_back(SliceFrame(static_cast<size_t>(s)));
    std::vector<uint8_t> tag((1 << 20) + 20);
    int32_t length = 0;
    int64_t t = 1;
    size_t calls = 0;
    // Read only after the manager, the frames and the tag buffer exist, so their allocations stay
    // out of the count. Anything allocated between here and the second load is charged to
    // PackFrame.
    const size_t before = flvbench::g_allocations.load();
    for (auto _ : state) {
        for (auto& f : frames) {
            RestoreStartCode(f);
            m.m->PackFrame(true, false, f.data(), static_cast<uint32_t>(f.size()), ++t, tag.data(),
                           &length);
            // Audio is capped at 512 bytes: the 64 and 256 byte frames go in whole, the larger
            // ones by their first 512 bytes. The frame was just rewritten by the video call, which
            // doesn't matter, as audio payloads are copied as they are.
            m.m->PackFrame(false, false, f.data(),
                           static_cast<uint32_t>(std::min<size_t>(512, f.size())), ++t, tag.data(),
                           &length);
            calls += 2;
        }
    }
    state.counters["allocations_per_call"] =
        static_cast<double>(flvbench::g_allocations.load() - before) / static_cast<double>(calls);
}

void Register() {
    for (int64_t s : kVideoSizes) {
        benchmark::RegisterBenchmark("PackFrame/video", BM_PackFrameVideo)->Arg(s);
        benchmark::RegisterBenchmark("memcpy/video", BM_MemcpyVideo)->Arg(s);
    }
    for (int64_t s : kAudioSizes) {
        benchmark::RegisterBenchmark("PackFrame/audio", BM_PackFrameAudio)->Arg(s);
        benchmark::RegisterBenchmark("memcpy/audio", BM_MemcpyAudio)->Arg(s);
    }
    benchmark::RegisterBenchmark("BuildHeader", BM_BuildHeader);
    auto* threads = benchmark::RegisterBenchmark("PackFrame/threads/4096", BM_PackFrameThreads);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Doubles up to 8 threads, then adds the full core count if it is larger: 6 cores give 1, 2
    // and 4; 12 cores give 1, 2, 4, 8 and 12.
    for (unsigned n = 1; n <= cores && n <= 8; n *= 2) threads->Threads(static_cast<int>(n));
    if (cores > 8) threads->Threads(static_cast<int>(cores));
    // Rates must be taken over wall time, since CPU time would hide threads waiting for a core.
    threads->UseRealTime();
    benchmark::RegisterBenchmark("PackFrame/allocations", BM_PackFrameAllocations);
}

}  // namespace

// The definition is picked at build time; bench/no_ffmpeg.cpp supplies an empty one where
// libavformat is absent.
void RegisterFfmpegBenchmarks(const std::vector<int64_t>& sizes);

int main(int argc, char** argv) {
    // Initialize consumes the library's own flags from argv, and everything must be registered
    // before RunSpecifiedBenchmarks, which selects from what is registered by then.
    benchmark::Initialize(&argc, argv);
    Register();
    RegisterFfmpegBenchmarks(kVideoSizes);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
