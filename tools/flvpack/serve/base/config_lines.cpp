/*
 * Splits settings text into trimmed, numbered lines and hands them to a callback, which can stop
 * the walk by returning false.
 */
#include "serve/base/config_lines.h"

#include <sstream>

#include "serve/base/text_file.h"

namespace flvtool {

std::string WithoutTrailingComment(const std::string& line) {
    // Starts at 1 because a '#' needs a blank before it: "a#b #c" becomes "a#b ", and a '#' in the
    // first column is left to ForEachConfigLine.
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, i);
        }
    }
    return line;
}

bool ReadSettingsFile(const std::string& path, std::string& text, std::string& why) {
    if (ReadTextFile(path, kSettingsFileLimit, text, why)) return true;
    why = path + ": " + why;
    return false;
}

bool ForEachConfigLine(const std::string& text, TrailingComments comments,
                       const std::function<bool(int, const std::string&, std::string&)>& take,
                       std::string& why) {
    std::istringstream in(text);
    std::string line;
    // Skipped lines are counted too, so the number matches the line's place in the text.
    for (int number = 1; std::getline(in, line); ++number) {
        if (comments == TrailingComments::kAllowed) line = WithoutTrailingComment(line);
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t end = line.find_last_not_of(" \t\r");
        if (!take(number, line.substr(start, end + 1 - start), why)) return false;
    }
    return true;
}

}  // namespace flvtool
