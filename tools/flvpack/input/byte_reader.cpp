#include "input/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace flvtool {
namespace {

constexpr size_t kBlock = size_t{1} << 20;  // bytes per read

}  // namespace

void ByteReader::Swap(ByteReader& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(ownsFd_, o.ownsFd_);
    std::swap(regular_, o.regular_);
    std::swap(name_, o.name_);
    std::swap(buffer_, o.buffer_);
    std::swap(start_, o.start_);
    std::swap(end_, o.end_);
    std::swap(consumed_, o.consumed_);
    std::swap(eof_, o.eof_);
    std::swap(error_, o.error_);
}

ByteReader::~ByteReader() {
    if (ownsFd_) ::close(fd_);
}

bool ByteReader::Open(const std::string& path, std::string& error) {
    const bool standardInput = path == "-";
    name_ = standardInput ? std::string("standard input") : path;
    fd_ = standardInput ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot open " + name_ + ": " + std::strerror(errno);
        return false;
    }
    ownsFd_ = !standardInput;
    struct stat st {};
    const bool statted = ::fstat(fd_, &st) == 0;
    regular_ = statted && S_ISREG(st.st_mode);
    if (statted && S_ISDIR(st.st_mode)) {
        error = "cannot read " + name_ + ": " + std::strerror(EISDIR);
        return false;
    }
    return true;
}

size_t ByteReader::Want(size_t n) {
    while (end_ - start_ < n && !eof_ && error_.empty()) {
        // Keep the unread bytes at the front, then read a block behind them.
        if (start_ != 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        const size_t room = std::max(n - end_, kBlock);
        // A NAL unit of many megabytes grew the buffer to hold it whole; once
        // it is read the buffer goes back to what reading needs, or one such
        // unit would hold its size for the rest of the stream. Reads are of
        // what was asked for, so a grown buffer is not filled far ahead.
        if (buffer_.size() > 4 * kBlock && end_ + room <= buffer_.size() / 4) {
            std::vector<uint8_t>(buffer_.begin(),
                                 buffer_.begin() + static_cast<std::ptrdiff_t>(end_))
                .swap(buffer_);
        }
        if (buffer_.size() < end_ + room) buffer_.resize(end_ + room);
        const ssize_t got = ::read(fd_, buffer_.data() + end_, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            error_ = "cannot read " + name_ + ": " + std::strerror(errno);
        } else if (got == 0) {
            eof_ = true;
        } else {
            end_ += static_cast<size_t>(got);
        }
    }
    return end_ - start_;
}

}  // namespace flvtool
