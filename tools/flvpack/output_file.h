// The muxer's output: standard output, or a temporary file beside the target
// that replaces the target only when the whole stream has been written, so
// that a failed run leaves no partial file behind.
#ifndef FLVPACK_TOOLS_OUTPUT_FILE_H
#define FLVPACK_TOOLS_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace flvtool {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // "-" is standard output.
    bool Open(const std::string& path, std::string& error);
    bool Write(const uint8_t* data, size_t size, std::string& error);
    // Flushes and moves the temporary file into place.
    bool Commit(std::string& error);
    uint64_t bytesWritten() const { return written_; }

private:
    std::string path_;
    std::string temp_;
    std::FILE* file_ = nullptr;
    bool stdout_ = false;
    bool committed_ = false;
    uint64_t written_ = 0;
};

}  // namespace flvtool

#endif
