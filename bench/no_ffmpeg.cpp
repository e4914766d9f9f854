// Built where libavformat is not found: no FFmpeg comparison.
#include <cstdint>
#include <vector>

void RegisterFfmpegBenchmarks(const std::vector<int64_t>&) {}
