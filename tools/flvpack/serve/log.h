// The server's log: one line per event on standard error, with the time.
#ifndef FLVPACK_TOOLS_SERVE_LOG_H
#define FLVPACK_TOOLS_SERVE_LOG_H

#include <chrono>
#include <cstdint>
#include <string>

namespace flvtool {

void LogLine(const std::string& line);

// Lines of one kind that a source or a client can cause at any rate (a
// parameter change in every frame, a frame too large in every GOP): at
// most `burst` of them per `period`; the others are counted, and the count
// is told with the next line of the kind that goes out. One per kind, used
// on one thread.
class LogLimiter {
public:
    explicit LogLimiter(int burst = 5,
                        std::chrono::milliseconds period = std::chrono::milliseconds(60000))
        : burst_(burst), period_(period) {}
    // Logs `line` (with what was left out before it) or counts it.
    void Log(const std::string& line);

private:
    const int burst_;
    const std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point windowStart_{};
    int inWindow_ = 0;
    uint64_t leftOut_ = 0;
};

}  // namespace flvtool

#endif
