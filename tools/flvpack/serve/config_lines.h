// The files serve reads its settings from (--config, --publish-keys): lines
// of text, blank lines and # comments left out.
#ifndef FLVPACK_TOOLS_SERVE_CONFIG_LINES_H
#define FLVPACK_TOOLS_SERVE_CONFIG_LINES_H

#include <functional>
#include <string>

namespace flvtool {

// Calls take(number, line) for each line of PATH that is neither blank nor
// a comment, with its spaces at both ends and its line end (\n or \r\n)
// taken off. False with `why`: the file's own reason ("PATH: No such file
// or directory"), or what take said when it returned false.
bool ReadConfigLines(
    const std::string& path,
    const std::function<bool(int number, const std::string& line, std::string& why)>& take,
    std::string& why);

}  // namespace flvtool

#endif
