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
    std::fprintf(stderr, "%s flvpack: %s\n", stamp, line.c_str());
}

}  // namespace flvtool
