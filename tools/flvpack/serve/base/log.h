// The server's log: one line per event on standard error, with the time.
#ifndef FLVPACK_TOOLS_SERVE_LOG_H
#define FLVPACK_TOOLS_SERVE_LOG_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "serve/base/deadlines.h"

namespace flvtool {

void LogLine(const std::string& line);

// What a client sent (a stream name, an app, a path), as a log line may
// show it: printable ASCII as it is, anything else (CR, LF, ESC, NUL, bytes
// over 127) and the backslash as \xHH, and no more than `max` characters
// of it, then how long it was. A client cannot forge lines, reach the
// operator's terminal, or write more than a few dozen bytes per line.
std::string Shown(const std::string& text, size_t max = 48);

// Lines of one kind that a source or a client can cause at any rate (a
// parameter change in every frame, a frame too large in every GOP): at
// most `burst` of them per `period`; the others are counted, and the count
// is told with the next line of the kind that goes out. One per kind; any
// thread may use it.
class LogLimiter {
public:
    explicit LogLimiter(int burst = 5,
                        std::chrono::milliseconds period = deadlines::kLogLimitPeriod)
        : burst_(burst), period_(period) {}
    // Logs `line` (with what was left out before it) or counts it.
    void Log(const std::string& line);

private:
    std::mutex mutex_;
    const int burst_;
    const std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point windowStart_{};
    int inWindow_ = 0;
    uint64_t leftOut_ = 0;
};

}  // namespace flvtool

#endif
