// The files serve reads its settings from (--config, --publish-keys): lines
// of text, blank lines and # comments left out.
#ifndef FLVPACK_TOOLS_SERVE_CONFIG_LINES_H
#define FLVPACK_TOOLS_SERVE_CONFIG_LINES_H

#include <functional>
#include <string>

namespace flvtool {

// Whether a '#' after a space or a tab begins a comment to the line's end
// (`listen 0.0.0.0:8080   # every address`), as in nginx's files and most
// others. A file of keys keeps a '#' as a key may hold one.
enum class TrailingComments { kAllowed, kNone };

// A settings file's text: PATH is read only if it is a regular file of at
// most 1 MiB. False with `why`, the file's own reason ("PATH: No such file
// or directory").
bool ReadSettingsFile(const std::string& path, std::string& text, std::string& why);

// Calls take(number, line) for each line of `text` that is neither blank
// nor a comment, with its spaces at both ends and its line end (\n or
// \r\n) taken off. False with what take said when it returned false.
bool ForEachConfigLine(
    const std::string& text, TrailingComments comments,
    const std::function<bool(int number, const std::string& line, std::string& why)>& take,
    std::string& why);

// A line without what a trailing comment holds (the line as it is when it
// has none); its own line, so that the rule is tested by a table.
std::string WithoutTrailingComment(const std::string& line);

}  // namespace flvtool

#endif
