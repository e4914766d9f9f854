// The server's log: one line per event on standard error, with the time.
#ifndef FLVPACK_TOOLS_SERVE_LOG_H
#define FLVPACK_TOOLS_SERVE_LOG_H

#include <string>

namespace flvtool {

void LogLine(const std::string& line);

}  // namespace flvtool

#endif
