/*
 * Keeps a directory of FLV recordings that one server at a time may use, and sees each file from
 * its .part name to its final one. Open takes the lock, Recover completes what an earlier run left
 * behind, OpenStream gives a stream's directory, CreatePart starts a file there and CompleteFile
 * finishes it. Recover treats every .part file as abandoned, so it has to run before this server
 * starts recording. Below the root, names are opened relative to a directory descriptor and links
 * are not followed.
 */
#include "serve/record/record_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "output/flv_stream.h"
#include "serve/base/log.h"

namespace flvtool {
namespace {

constexpr size_t kFileHeaderSize = 13;  // FLV header and PreviousTagSize0
constexpr int kMaxNames = 100;          // NAME, NAME-1 ... NAME-99
// APP/NAME is two levels; deeper trees are not the recorder's.
constexpr int kMaxDepth = 4;
constexpr const char* kLockName = ".flvpack-serve.lock";
constexpr const char* kPartSuffix = ".flv.part";
// The length of kPartSuffix without its terminator; the two must change together.
constexpr size_t kPartSuffixSize = 9;

// Reads errno as it is now, so it has to be called before anything else can overwrite it.
std::string Errno() { return std::strerror(errno); }

bool EndsWithPart(const std::string& name) {
    // Strictly longer: a file called just ".flv.part" has no name to be given and is not taken for
    // a recording.
    return name.size() > kPartSuffixSize &&
           name.compare(name.size() - kPartSuffixSize, kPartSuffixSize, kPartSuffix) == 0;
}

// Opens the directory `name` in `dir`, not through a link.
int OpenDirAt(int dir, const char* name) {
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// No rename over a file: renameat2's RENAME_NOREPLACE, or, where the file
// system lacks it, a hard link (which fails on a name that exists) and the
// old name's removal.
int RenameNoReplace(int dir, const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    // These two say that the flag or the call is not supported. Any other error goes to the
    // caller, above all EEXIST, on which RenameIntoPlace tries its next name.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(dir, from, dir, to, 0) != 0) return -1;
    ::unlinkat(dir, from, 0);
    return 0;
}

// FLV metadata stores numbers as big-endian IEEE doubles. The bits are copied out and written from
// the last byte backwards: 1.0 becomes 3F F0 and six zero bytes.
void PutBe64(uint8_t* p, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(bits);
        bits >>= 8;
    }
}

// An unfinished recording in `dir`: cut to its last whole tag, its
// duration set, renamed into place. True when it was completed.
bool RecoverOne(int dir, const std::string& shown, const std::string& part) {
    const std::string where = shown + "/" + part;
    // Looked at before it is opened: a device is not opened at all.
    struct stat st {};
    // A failure of this call is not reported here; the open below then meets the same name and
    // logs its own error.
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        LogLine("recording: " + where +
                " left alone: " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file"));
        return false;
    }
    // O_NONBLOCK: a FIFO or a device under that name must not hold the start.
    const int fd = ::openat(dir, part.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LogLine("recording: " + where +
                " left alone: " + (errno == ELOOP ? std::string("a symbolic link") : Errno()));
        return false;
    }
    // Asked again of the open descriptor, since the name may have come to mean something else
    // after the first look.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        LogLine("recording: " + where + " left alone: not a regular file");
        return false;
    }
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    // A short read counts as a failure, so the callers below never work on a half-filled buffer.
    auto readAt = [fd](uint64_t at, uint8_t* out, size_t n) {
        return ::pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    };
    uint8_t signature[3];
    if (fileSize < kFileHeaderSize || !readAt(0, signature, sizeof signature) ||
        std::memcmp(signature, "FLV", 3) != 0) {
        ::close(fd);
        LogLine("recording: " + where + " left as it is: not an FLV file");
        return false;
    }
    // The whole tags, each with its PreviousTagSize: only their headers and
    // back pointers are read (a file may be gigabytes).
    uint64_t end = kFileHeaderSize;
    uint32_t lastMs = 0;
    uint64_t tags = 0;
    uint64_t durationOffset = 0;
    uint8_t head[kFlvTagHeaderSize], back[4];
    // The subtraction cannot wrap: `end` starts at 13, which the size check above guarantees, and
    // grows by `size` only when that much is left.
    while (fileSize - end >= kFlvTagHeaderSize + 4 && readAt(end, head, sizeof head)) {
        // A 24-bit big-endian length: 00 01 2C is 300, so with the 11-byte tag header and the
        // 4-byte back pointer the tag takes 315 bytes.
        const size_t body = size_t{head[1]} << 16 | size_t{head[2]} << 8 | head[3];
        const size_t size = kFlvTagHeaderSize + body + 4;
        if (fileSize - end < size || !readAt(end + size - 4, back, sizeof back)) break;
        const size_t previous =
            size_t{back[0]} << 24 | size_t{back[1]} << 16 | size_t{back[2]} << 8 | back[3];
        // The back pointer must repeat the tag's size without its own 4 bytes, 311 for the tag
        // above. A mismatch means that this tag was not written whole, and everything from it on
        // is cut.
        if (previous != kFlvTagHeaderSize + body) break;
        if (head[0] != kFlvTagScript) {
            // The largest time and not the last one, since audio and video tags need not be in
            // strict time order.
            lastMs = std::max(lastMs, TagTime(head));
        } else if (tags == 0) {
            // onMetaData, first: where its duration is.
            std::vector<uint8_t> script(size);
            size_t offset = 0;
            if (readAt(end, script.data(), size) &&
                FindMetadataNumber(FlvTagSpan{script.data(), size}, "duration", offset)) {
                // Only the first tag gets here, so it starts right after the file header and the
                // offset within it needs just those 13 bytes added. Zero can therefore stand for
                // "no duration found", on which CompleteFile leaves the metadata alone.
                durationOffset = kFileHeaderSize + offset;
            }
        }
        end += size;
        ++tags;
    }
    // Worked out before the file is shortened; it is only for the log line.
    const uint64_t cut = fileSize - end;
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
        LogLine("recording: " + where + " left as it is: " + Errno());
        ::close(fd);
        return false;
    }
    // Takes off ".part": cam.flv.part asks for cam.flv. CompleteFile may change `name` to a free
    // one, and the log shows the result.
    std::string name = part.substr(0, part.size() - 5), error;
    // This closes fd whether it succeeds or not, so there is no close here, unlike on the earlier
    // exits.
    if (!CompleteFile(dir, fd, durationOffset, lastMs / 1000.0, part, name, error)) {
        LogLine("recording: " + where + " left as it is: " + error);
        return false;
    }
    char line[96];
    std::snprintf(line, sizeof line, ": %llu whole tags, %.1f s, %llu bytes past them cut off",
                  static_cast<unsigned long long>(tags), lastMs / 1000.0,
                  static_cast<unsigned long long>(cut));
    LogLine("recording: completed " + shown + "/" + name + ", left unfinished before" + line);
    return true;
}

// The .part files in `dir` and the directories under it, to kMaxDepth.
size_t RecoverIn(int dir, const std::string& shown, int depth) {
    // fdopendir takes over the descriptor and closedir closes it, so it gets a copy; `dir` remains
    // the caller's and is needed again below.
    const int listed = ::dup(dir);
    if (listed < 0) return 0;
    DIR* d = ::fdopendir(listed);
    if (d == nullptr) {
        ::close(listed);
        return 0;
    }
    // Names are collected first and worked on after the listing is closed, because renaming files
    // while a directory is being read can make entries show up twice or not at all.
    std::vector<std::string> parts, dirs;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (EndsWithPart(name)) {
            parts.push_back(name);
        } else if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
            // Some file systems do not report the type. Such an entry is tried as a directory, and
            // OpenDirAt fails harmlessly when it is not one.
            dirs.push_back(name);
        }
    }
    ::closedir(d);
    size_t done = 0;
    for (const std::string& part : parts) done += RecoverOne(dir, shown, part) ? 1u : 0u;
    // The root has depth 0, so directories up to four levels below it are searched.
    if (depth >= kMaxDepth) return done;
    for (const std::string& name : dirs) {
        DirFd sub(OpenDirAt(dir, name.c_str()));  // a link is not followed
        if (sub) done += RecoverIn(sub.get(), shown + "/" + name, depth + 1);
    }
    return done;
}

}  // namespace

// Closes its own descriptor before taking the other's, and leaves -1 behind so that only one
// object closes it. Without the self test, a move to itself would close the descriptor it keeps.
DirFd& DirFd::operator=(DirFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

DirFd::~DirFd() {
    if (fd_ >= 0) ::close(fd_);
}

bool RecordDir::Open(const std::string& path, std::string& error) {
    path_ = path;
    std::error_code ec;
    // Its error is kept only for the message; whether the directory can be used is decided by the
    // open that follows.
    std::filesystem::create_directories(path, ec);
    fd_ = DirFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) {
        error = "--record " + path + ": " + (ec ? "cannot make it: " + ec.message() : Errno());
        return false;
    }
    // The lock file is also the test that the directory can be written
    // (a unit's read-only file system, a directory of another user).
    lock_ = ::openat(fd_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (lock_ < 0) {
        error = "--record " + path + ": cannot write there: " + Errno();
        return false;
    }
    // The kernel drops this lock when the descriptor is closed, also when the process dies, so a
    // lock file left behind by a crash does not block the next start. lock_ has to stay open for
    // as long as the directory is in use.
    if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        // Only for the message: the owner may hold the lock without having written its number yet,
        // and then no pid is shown.
        const ssize_t n = ::pread(lock_, pid, sizeof pid - 1, 0);
        std::string owner = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "";
        while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
        error = "--record " + path + ": another flvpack serve records there" +
                (owner.empty() ? "" : " (pid " + owner + ")") +
                "; give each server a directory of its own";
        ::close(lock_);
        lock_ = -1;
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or a longer old number would show through: 99 written over 12345 would leave
    // a line with 45 after it.
    if (::ftruncate(lock_, 0) != 0 ||
        ::pwrite(lock_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error = "--record " + path + ": cannot write there: " + Errno();
        return false;
    }
    return true;
}

// Goes down one component at a time, making each directory and opening it relative to the one
// before, so that a link at any level is refused. "app/cam" opens app, then cam in it. An invalid
// DirFd means failure, with the reason in `error`.
DirFd RecordDir::OpenStream(const std::string& stream, std::string& error) const {
    DirFd dir(::dup(fd_.get()));
    size_t from = 0;
    while (dir && from <= stream.size()) {
        size_t slash = stream.find('/', from);
        if (slash == std::string::npos) slash = stream.size();
        const std::string part = stream.substr(from, slash - from);
        from = slash + 1;
        // Leading, doubled and trailing slashes give empty parts, which are skipped; an empty
        // stream name ends up at the root itself.
        if (part.empty()) continue;
        // ".." would climb out of the recording directory.
        if (part == "." || part == "..") {
            error = path_ + "/" + stream + ": not a name for a directory";
            return DirFd();
        }
        // Something of that name may exist already; whether it is a real directory shows when it
        // is opened.
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = path_ + "/" + stream + ": " + Errno();
            return DirFd();
        }
        DirFd next(OpenDirAt(dir.get(), part.c_str()));
        if (!next) {
            error = path_ + "/" + stream + ": " +
                    (errno == ELOOP || errno == ENOTDIR ? "not a directory of its own (a link?)"
                                                        : Errno());
            return DirFd();
        }
        dir = std::move(next);
    }
    // Reached with an invalid `dir` only when the first dup failed, as the loop returns on its own
    // errors.
    if (!dir) error = path_ + ": " + Errno();
    return dir;
}

size_t RecordDir::Recover() const { return fd_ ? RecoverIn(fd_.get(), path_, 0) : 0; }

int CreatePart(int dir, const std::string& base, std::string& name, std::string& error) {
    for (int i = 0; i < kMaxNames; ++i) {
        name = i == 0 ? base : base + "-" + std::to_string(i);
        struct stat st {};
        // Links are not followed, so even a dangling one counts as a name taken.
        if (::fstatat(dir, (name + ".flv").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        // O_EXCL makes the test and the creation one step, so two recordings cannot end up with
        // the same file.
        const int fd = ::openat(dir, (name + kPartSuffix).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            error = name + kPartSuffix + ": " + Errno();
            return -1;
        }
    }
    error = base + ".flv: " + std::to_string(kMaxNames) + " files of that name exist already";
    return -1;
}

bool RenameIntoPlace(int dir, const std::string& part, std::string& name, std::string& error) {
    // Takes off ".flv" so that a number can go before it: when cam.flv is taken, cam-1.flv is
    // tried next. `name` is left at the one that worked.
    const std::string base = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
    for (int i = 0; i < kMaxNames; ++i) {
        name = (i == 0 ? base : base + "-" + std::to_string(i)) + ".flv";
        if (RenameNoReplace(dir, part.c_str(), name.c_str()) == 0) return true;
        if (errno != EEXIST) {
            error = Errno();
            return false;
        }
    }
    error = base + ".flv: " + std::to_string(kMaxNames) + " files of that name exist already";
    return false;
}

// Takes over fd and closes it on every path. The duration overwrites 8 bytes in place, so no tag
// moves. A failed write or sync is noted in `error` but does not stop the rename, so true can come
// with text in `error`; false means that the file still has its .part name.
bool CompleteFile(int dir, int fd, uint64_t durationOffset, double seconds, const std::string& part,
                  std::string& name, std::string& error) {
    if (durationOffset != 0) {
        uint8_t number[8];
        PutBe64(number, seconds);
        if (::pwrite(fd, number, sizeof number, static_cast<off_t>(durationOffset)) != 8) {
            error = Errno();
        }
    }
    // Done before the rename, so that the final name appears only after the data has been sent to
    // disk. An error from the duration write is kept in preference to this one.
    if (::fdatasync(fd) != 0 && error.empty()) error = Errno();
    ::close(fd);
    std::string why;
    if (!RenameIntoPlace(dir, part, name, why)) {
        error = why;
        return false;
    }
    return true;
}

}  // namespace flvtool
