// How the server names what it serves: stream names.
#ifndef FLVPACK_TOOLS_SERVE_NAMES_H
#define FLVPACK_TOOLS_SERVE_NAMES_H

#include <string>

namespace flvtool {

// A stream's name (and each part of a published APP/NAME) is a path
// segment in URLs, logs and metrics: kept to characters that need no
// escaping anywhere.
inline bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace flvtool

#endif
