/*
 * Writes lines to standard error stamped with local time; the limiter passes them on until its
 * window's quota is spent, then only counts.
 */
#include "serve/log.h"

#include <cstdio>
#include <ctime>

namespace flvtool {

void LogLine(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    // One call per line: stdio locks the stream meanwhile, so threads' lines do not mix.
    std::fprintf(stderr, "%s flvpack: %s\n", stamp, line.c_str());
}

void LogLimiter::Log(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    if (inWindow_ == 0 || now - windowStart_ >= period_) {
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
        // The count outlives the window: with a burst of 5, 12 quick lines leave 7, told by the
        // next window's first line.
        ++leftOut_;
        return;
    }
    ++inWindow_;
    if (leftOut_ == 0) {
        LogLine(line);
        return;
    }
    LogLine(line + " (" + std::to_string(leftOut_) + " more like it left out of the log)");
    leftOut_ = 0;
}

}  // namespace flvtool
