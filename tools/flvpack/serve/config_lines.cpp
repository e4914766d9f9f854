/*
 * Reads a text file line by line and hands each trimmed setting to a callback, which can stop the
 * reading by returning false.
 */
#include "serve/config_lines.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace flvtool {

bool ReadConfigLines(const std::string& path,
                     const std::function<bool(int, const std::string&, std::string&)>& take,
                     std::string& why) {
    std::ifstream in(path);
    if (!in) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t start = line.find_first_not_of(" \t\r");
        // Skipped lines still count in number. A # after other text stays part of the line.
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t end = line.find_last_not_of(" \t\r");
        if (!take(number, line.substr(start, end + 1 - start), why)) return false;
    }
    return true;
}

}  // namespace flvtool
