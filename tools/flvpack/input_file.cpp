/*
 * Loads a whole input into memory with one read loop, so a regular file, a FIFO and standard input
 * all take the same path to end of file.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flvtool {

bool ReadInput(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    const bool standardInput = path == "-";
    const std::string name = standardInput ? std::string("standard input") : path;
    const int fd = standardInput ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Opening a directory read-only succeeds, so it is turned away here, before out is touched.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (!standardInput) ::close(fd);
        error = "cannot read " + name + ": " + std::strerror(EISDIR);
        return false;
    }
    out.clear();
    // The size is only a hint that spares reallocations; the loop below decides how much is read.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // The message is made before close, which could change errno.
            error = "cannot read " + name + ": " + std::strerror(errno);
            if (!standardInput) ::close(fd);
            return false;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    if (!standardInput) ::close(fd);
    return true;
}

}  // namespace flvtool
