// The muxer's output.
//
// A regular file (or a path that does not exist yet) is written to a
// temporary file beside it that replaces it only when the whole stream has
// been written: a failed or interrupted run leaves nothing behind, and a
// reader never sees half a file. A symbolic link is followed and its target
// replaced the same way, beside the target, so the link stays a link.
// Anything else that can be opened for writing (a device such as /dev/null,
// a FIFO, a terminal) is written through as it is; "-" is standard output.
#ifndef FLVPACK_TOOLS_OUTPUT_OUTPUT_FILE_H
#define FLVPACK_TOOLS_OUTPUT_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace flvtool {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(const std::string& path, std::string& error);
    bool Write(const uint8_t* data, size_t size, std::string& error);
    // Overwrites bytes already written, where the output can seek (a file;
    // not standard output, a FIFO or a device): false otherwise.
    bool Patch(uint64_t offset, const uint8_t* data, size_t size);
    // Flushes and, for a replaced file, moves the temporary file into place.
    bool Commit(std::string& error);
    uint64_t bytesWritten() const { return written_; }

private:
    std::string name_;    // for messages
    std::string target_;  // the file that the temporary file replaces
    std::string temp_;
    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;  // the FILE's buffer; outlives it
    bool ownsFile_ = false;     // false for standard output
    bool committed_ = false;
    uint64_t written_ = 0;
};

// The path that writing to `path` writes: symbolic links followed, also a
// dangling one (its target is created). On failure returns false with a
// reason.
bool ResolveOutputPath(const std::string& path, std::string& resolved, std::string& error);

// Whether two existing paths name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace flvtool

#endif
