// The record directory, as the recorder and the recovery at start touch it:
// through directory descriptors only. What is under the directory may have
// been put there by someone else (a shared disk, a careless script, an
// attacker with the service's group), so nothing under it is followed
// through a symbolic link, no file is opened but a regular one, nothing is
// created but with O_EXCL, and no rename replaces a file that exists.
//
// The directory itself is the operator's (it may be a link, as
// /var/lib/flvpack often is to a larger disk). It is locked while a server
// records into it: a second server would take the first one's open .part
// files for unfinished ones and "complete" them under it.
#ifndef FLVPACK_TOOLS_SERVE_RECORD_DIR_H
#define FLVPACK_TOOLS_SERVE_RECORD_DIR_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace flvtool {

// A directory descriptor, closed with its owner.
class DirFd {
public:
    DirFd() = default;
    explicit DirFd(int fd) : fd_(fd) {}
    DirFd(DirFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirFd& operator=(DirFd&& other) noexcept;
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    ~DirFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class RecordDir {
public:
    // The directory (made when missing), locked for this process, checked
    // to be writable. False with `error` for the operator: at start, that
    // is the end of it (a recording that would fail at the first publish).
    bool Open(const std::string& path, std::string& error);
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // DIR/APP/NAME, made a directory at a time, none of them a link.
    DirFd OpenStream(const std::string& stream, std::string& error) const;

    // At start: every unfinished recording (*.flv.part) completed, each
    // said in the log. The number of files completed.
    size_t Recover() const;

private:
    std::string path_;
    DirFd fd_;
    int lock_ = -1;  // held until the process ends
};

// A new file NAME.flv.part in `dir` (O_EXCL, no link followed), NAME the
// first of `base`, `base`-1, ... whose .flv and .flv.part are both free.
// -1 with `error` when none could be made.
int CreatePart(int dir, const std::string& base, std::string& name, std::string& error);

// NAME.flv.part becomes NAME.flv, or NAME-1.flv, ... if that is taken:
// never over a file. `name` is updated to the final name; false with
// `error` (the .part is left as it is).
bool RenameIntoPlace(int dir, const std::string& part, std::string& name, std::string& error);

// A file written: its onMetaData duration set at `durationOffset` (0: none),
// its data on the disk, `fd` closed, then RenameIntoPlace. `error` may say
// what failed before the rename when it still returns true.
bool CompleteFile(int dir, int fd, uint64_t durationOffset, double seconds, const std::string& part,
                  std::string& name, std::string& error);

}  // namespace flvtool

#endif
