/*
 * Turns an output path into a stdio stream and makes a finished file visible in one step. Open
 * takes one of three routes: standard output, an existing non-regular file written through, or a
 * temporary file beside the resolved target. Write appends, Patch goes back into bytes already
 * written, and Commit flushes, closes and renames. A non-empty temp_ marks the third route, and
 * Patch, Commit and the destructor branch on it. The signal guard holds one path for the whole
 * process, from creation of the temporary file until commit or destruction.
 */
#include "output/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace flvtool {
namespace {

// The temporary file of the output being written, for the signal handler:
// Ctrl-C or a SIGTERM removes it, then the process dies of the signal as it
// would have. A fixed buffer, since a handler may only call
// async-signal-safe functions (unlink, signal, raise).
char g_partialPath[PATH_MAX + 32];
volatile std::sig_atomic_t g_havePartial = 0;

// The default action is restored before raise, so the second delivery kills the process instead of
// entering this handler again.
extern "C" void RemovePartialAndDie(int sig) {
    if (g_havePartial != 0) ::unlink(g_partialPath);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The path is stored before the flag is set, and the flag before the handlers are installed, so
// the handler finds a complete, terminated path. A path too long for the buffer is not registered.
void GuardPartial(const std::string& path) {
    if (path.size() >= sizeof g_partialPath) return;
    std::memcpy(g_partialPath, path.c_str(), path.size() + 1);
    g_havePartial = 1;
    std::signal(SIGINT, RemovePartialAndDie);
    std::signal(SIGTERM, RemovePartialAndDie);
    std::signal(SIGHUP, RemovePartialAndDie);
}

void UnguardPartial() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    g_havePartial = 0;
}

std::string Reason() { return std::strerror(errno); }

constexpr size_t kFileBuffer = size_t{1} << 20;

// Gives "." for "a.flv", "/" for "/a.flv" and "/x" for "/x/a.flv".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ResolveOutputPath(const std::string& path, std::string& resolved, std::string& error) {
    resolved = path;
    // Each pass follows one link; the cap ends a cycle of links, which is then reported as ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(resolved.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;  // created by the write
            error = "cannot write " + path + ": " + Reason();
            return false;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        // A link that reports size 0 gets room for PATH_MAX bytes. readlink adds no terminator, so
        // the string below is built from the count it returns.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(resolved.c_str(), target.data(), target.size());
        if (n < 0) {
            error = "cannot follow " + resolved + ": " + Reason();
            return false;
        }
        std::string next(target.data(), static_cast<size_t>(n));
        // A relative target counts from the link's own directory: out/live.flv holding "a.flv"
        // resolves to "out/a.flv".
        resolved = next[0] == '/' ? next : DirectoryOf(resolved) + "/" + next;
    }
    error = "cannot write " + path + ": " + std::strerror(ELOOP);
    return false;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Closing comes first, since fclose may still flush through buffer_. Without a successful Commit
// the temporary file goes, also when Open failed after creating it.
OutputFile::~OutputFile() {
    if (file_ != nullptr && ownsFile_) std::fclose(file_);
    if (!committed_ && !temp_.empty()) {
        ::unlink(temp_.c_str());
        UnguardPartial();
    }
}

bool OutputFile::Open(const std::string& path, std::string& error) {
    if (path == "-") {
        name_ = "standard output";
        file_ = stdout;
        return true;
    }
    name_ = path;
    std::string target;
    if (!ResolveOutputPath(path, target, error)) return false;

    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error = "cannot write " + path + ": " + std::strerror(EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, FIFO or socket: written through, never replaced.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
            error = "cannot open " + path + ": " + Reason();
            if (fd >= 0) ::close(fd);
            return false;
        }
        ownsFile_ = true;
        return true;
    }

    std::string pattern = target + ".partial-XXXXXX";
    // mkstemp fills in the XXXXXX in place, so the name is kept only once it succeeds. Sharing the
    // target's directory lets Commit use a plain rename.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = "cannot create a file beside " + target + ": " + Reason();
        return false;
    }
    temp_ = pattern;
    target_ = target;
    GuardPartial(temp_);
    // mkstemp creates 0600; give the file the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        ::close(fd);
        error = "cannot open " + temp_ + ": " + Reason();
        return false;
    }
    ownsFile_ = true;
    // Large writes: a file gets whole megabytes per system call, not a
    // call per tag.
    // (glibc sizes its own buffer by the block size: it is given one.)
    buffer_.resize(kFileBuffer);
    // Has to precede any other operation on the stream.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    return true;
}

bool OutputFile::Write(const uint8_t* data, size_t size, std::string& error) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        error = "write to " + name_ + " failed: " + Reason();
        return false;
    }
    // Counts bytes that stdio accepted; some may still sit in the buffer, so a full disk can first
    // show up in Commit.
    written_ += size;
    return true;
}

// The range must lie within what was written: after 1000 bytes, 8 bytes at 992 fit and 8 at 996
// are refused. The position returns to the end, so the next Write still appends and written_ stays
// as it is.
bool OutputFile::Patch(uint64_t offset, const uint8_t* data, size_t size) {
    if (temp_.empty() || file_ == nullptr || offset + size > written_) return false;
    const auto end = static_cast<off_t>(written_);
    return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 &&
           std::fwrite(data, 1, size, file_) == size &&
           std::fseek(file_, static_cast<long>(end), SEEK_SET) == 0;
}

// Needs a successful Open. An owned stream is closed here, so nothing can be written afterwards.
// An error at any step leaves committed_ false, and the destructor then removes the temporary
// file.
bool OutputFile::Commit(std::string& error) {
    if (std::fflush(file_) != 0) {
        error = "write to " + name_ + " failed: " + Reason();
        return false;
    }
    if (ownsFile_) {
        const int rc = std::fclose(file_);
        file_ = nullptr;
        if (rc != 0) {
            error = "closing " + name_ + " failed: " + Reason();
            return false;
        }
    }
    if (!temp_.empty()) {
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
            error = "cannot move the output into place at " + target_ + ": " + Reason();
            return false;
        }
        UnguardPartial();
    }
    committed_ = true;
    return true;
}

}  // namespace flvtool
