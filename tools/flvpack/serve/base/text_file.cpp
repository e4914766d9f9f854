#include "serve/base/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flvtool {
namespace {

const char* Kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

std::string Size(size_t bytes) {
    return bytes >= (size_t{1} << 20) ? std::to_string(bytes >> 20) + " MiB"
                                      : std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

bool ReadTextFile(const std::string& path, size_t limit, std::string& out, std::string& why) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular
    // file's reads do not heed it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string("not a regular file (") + Kind(st.st_mode) + ")";
        ::close(fd);
        return false;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        why = "larger than " + Size(limit) + ", more than a file of this kind holds";
        ::close(fd);
        return false;
    }
    // One byte more than the bound is asked for: a file that grows as it
    // is read (/proc's files say 0 bytes) is still caught.
    std::string text(limit + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > limit) {
        why = "larger than " + Size(limit) + ", more than a file of this kind holds";
        return false;
    }
    text.resize(got);
    out = std::move(text);
    return true;
}

}  // namespace flvtool
