/*
 * Writes stamped lines to standard error, makes outside text fit for them, and thins out repeated
 * ones.
 */
#include "serve/base/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace flvtool {

void LogLine(const std::string& line) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::fprintf(stderr, "%s flvpack: %s\n", stamp, line.c_str());
}

std::string Shown(const std::string& text, size_t max) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    const size_t n = std::min(text.size(), max);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so that a literal \x0a in the text is not mistaken for an
        // escaped line feed.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        }
    }
    if (text.size() > max) shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

void LogLimiter::Log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A period starts with a line, not on a fixed grid. With a burst of 5, eight quick lines give
    // five logged and three counted; the first line after the period goes out with "3 more".
    if (inWindow_ == 0 || now - windowStart_ >= period_) {
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= burst_) {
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
