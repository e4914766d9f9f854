// The host's clock, as the library takes it: times in 100 ns units (the
// unit of Windows' FILETIME and of DirectShow's REFERENCE_TIME).
#ifndef FLVPACK_TOOLS_INPUT_HOST_CLOCK_H
#define FLVPACK_TOOLS_INPUT_HOST_CLOCK_H

#include <chrono>
#include <cstdint>

namespace flvtool {

constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kUnitsPerSecond = 1000 * kUnitsPerMs;
// Streams start at T0, not at 0: the library takes the first non-zero time
// as its base, so a first frame at 0 would leave the second frame to be the
// base.
constexpr int64_t kT0 = 1000 * kUnitsPerSecond;

constexpr double UnitsToSeconds(int64_t units) {
    return static_cast<double>(units) / kUnitsPerSecond;
}
constexpr std::chrono::microseconds UnitsToMicroseconds(int64_t units) {
    return std::chrono::microseconds(units / 10);
}

}  // namespace flvtool

#endif
