// An input read as a stream, in large blocks: a file, a FIFO, a device or
// standard input. Memory holds the part being parsed, not the whole input.
#ifndef FLVPACK_TOOLS_INPUT_BYTE_READER_H
#define FLVPACK_TOOLS_INPUT_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flvtool {

class ByteReader {
public:
    ByteReader() = default;
    ~ByteReader();
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;
    // What was read so far goes along (standard input looked at first).
    ByteReader(ByteReader&& other) noexcept { Swap(other); }
    ByteReader& operator=(ByteReader&& other) noexcept {
        Swap(other);
        return *this;
    }

    // "-" is standard input. On failure returns false with one line.
    bool Open(const std::string& path, std::string& error);
    const std::string& name() const { return name_; }
    // A regular file, not a pipe, FIFO or device: it has an end already.
    bool regularFile() const { return regular_; }

    // Makes at least `n` bytes available at the read position, fewer only
    // at the end of the input; returns how many there are. A read error
    // shows in failed().
    size_t Want(size_t n);
    size_t available() const { return end_ - start_; }
    const uint8_t* data() const { return buffer_.data() + start_; }
    void Consume(size_t n) {
        start_ += n;
        consumed_ += n;
    }
    uint64_t position() const { return consumed_; }  // of data()
    bool atEnd() const { return eof_ && start_ == end_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // Bytes the buffer holds, read or not: it grows to the largest unit
    // asked for and gives that back once the unit is read.
    size_t held() const { return buffer_.capacity(); }

private:
    void Swap(ByteReader& other) noexcept;

    int fd_ = -1;
    bool ownsFd_ = false;
    bool regular_ = false;
    std::string name_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0, end_ = 0;
    uint64_t consumed_ = 0;
    bool eof_ = false;
    std::string error_;
};

}  // namespace flvtool

#endif
