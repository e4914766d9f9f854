/*
 * Writes either to standard output or to a temporary file that Commit renames over the path given
 * to Open. The calls run Open, then Write any number of times, then Commit once; stdout_ decides
 * whether closing and renaming apply. Until committed_ is set, the destructor treats the temporary
 * file as unfinished and deletes it.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flvtool {

// Standard output is left open for the rest of the process. After a failed Commit file_ may
// already be null, but temp_ still names the file to remove.
OutputFile::~OutputFile() {
    if (file_ != nullptr && !stdout_) std::fclose(file_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::Open(const std::string& path, std::string& error) {
    path_ = path;
    if (path == "-") {
        stdout_ = true;
        file_ = stdout;
        return true;
    }
    std::string pattern = path + ".partial-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    // Set before fdopen, so that a failure there still leaves the destructor a name to unlink.
    temp_ = pattern;
    // mkstemp creates 0600; give the file the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        ::close(fd);
        error = "cannot open " + temp_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool OutputFile::Write(const uint8_t* data, size_t size, std::string& error) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        error = "write to " + (stdout_ ? std::string("standard output") : path_) +
                " failed: " + std::strerror(errno);
        return false;
    }
    // Advances only after a complete write, so a short one is not counted.
    written_ += size;
    return true;
}

bool OutputFile::Commit(std::string& error) {
    if (std::fflush(file_) != 0) {
        error = "write to " + (stdout_ ? std::string("standard output") : path_) +
                " failed: " + std::strerror(errno);
        return false;
    }
    if (stdout_) {
        committed_ = true;
        return true;
    }
    // file_ is cleared whatever fclose returns, since the stream is gone even on failure and the
    // destructor must not close it again.
    const int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) {
        error = "closing " + temp_ + " failed: " + std::strerror(errno);
        return false;
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        error = "cannot move the output into place at " + path_ + ": " + std::strerror(errno);
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace flvtool
