/*
 * Writes a live stream to FLV files on a thread of its own and completes files that an earlier run
 * left unfinished. The stream's side only appends to a queue under a mutex; Run takes one item at
 * a time and passes it to Handle, which asks the record plan whether to close, open or write.
 * Descriptors, counters and header copies belong to the writer thread, so file work needs no lock.
 * Both ways of finishing a file, Close for the running recorder and RecoverRecordings at start,
 * end in Complete, which sets the duration, syncs and renames.
 */
#include "serve/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "output/flv_stream.h"
#include "serve/log.h"

namespace flvtool {
namespace {

constexpr size_t kFileHeaderSize = 13;  // FLV header and PreviousTagSize0

// Stores the double's bits with the highest byte first, the order FLV's script numbers use,
// whatever the host's own order: 1.0 becomes 3F F0 and six zero bytes.
void PutBe64(uint8_t* p, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(bits);
        bits >>= 8;
    }
}

// A write may take only part of the data or be interrupted by a signal; the loop goes on until
// every byte is out. On failure part of the data may already be in the file, which is why Close
// truncates.
bool WriteAll(int fd, const uint8_t* data, size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// "64 MiB", "256 KiB": the queue's bound as the log says it.
std::string SizeText(size_t bytes) {
    // Bounds that are not whole MiB are shown in KiB: 1572864 bytes gives "1536 KiB".
    return bytes >= (1u << 20) && bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                                          : std::to_string(bytes >> 10) + " KiB";
}

// The file's name: its start in UTC.
std::string StartName() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &utc);
    return name;
}

// A file is complete: its duration set in place, its bytes on the disk,
// its final name. `durationOffset` 0: it has none.
bool Complete(int fd, uint64_t durationOffset, double seconds, const std::string& part,
              const std::string& path, std::string& error) {
    if (durationOffset != 0) {
        uint8_t number[8];
        PutBe64(number, seconds);
        if (::pwrite(fd, number, sizeof number, static_cast<off_t>(durationOffset)) != 8) {
            error = std::strerror(errno);
        }
    }
    // The first error is kept, and neither a failed duration nor a failed sync prevents the
    // rename. The result can thus be true with `error` set, which Recorder::Close adds to its log
    // line. The descriptor is closed here in every case, so callers must not use it again.
    if (::fdatasync(fd) != 0 && error.empty()) error = std::strerror(errno);
    ::close(fd);
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

Recorder::Recorder(std::shared_ptr<LiveStream> stream, RecordOptions options, Tally& tally)
    : stream_(std::move(stream)),
      options_(std::move(options)),
      tally_(tally),
      plan_(options_.segmentMs) {}

// The thread is told to stop and waited for before the recorder leaves the stream's listeners.
Recorder::~Recorder() {
    Stop();
    Join(std::chrono::milliseconds(5000));
    stream_->Unlisten(this);
}

void Recorder::Log(const std::string& what) const { LogLine(stream_->name() + ": " + what); }

void Recorder::Start() {
    const JoinPoint at = stream_->Listen(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The join point already holds the tags up to this number, so Offer drops those when they
        // arrive again. With 500 here, tag 500 is skipped and 501 is queued.
        skipSeq_ = at.seq;
        hasVideo_ = at.hasVideo;
        // The header goes ahead of the frames, since no file can open before TakeHeader has filled
        // the file header.
        if (at.header) queue_.push_back({at.header});
        for (const TagPtr& t : at.gop) queue_.push_back({t});
        ended_ = at.ended;
    }
    thread_.Start([this] { Run(); });
}

void Recorder::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void Recorder::Offer(const TagPtr& tag) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tag->kind != LiveTag::Kind::Header && tag->seq <= skipSeq_) return;
        queuedBytes_ += tag->bytes.size();
        queue_.push_back({tag});
        // The check follows the push, so the tag that crosses the bound is dropped along with the
        // rest. Run sees overflowed_ and ends the file, since going on would leave a gap in it.
        if (queuedBytes_ > options_.maxQueuedBytes) {
            // The disk does not keep up: what waits goes, and so does the
            // file being written (completed as it stands). Said from here,
            // once: the writer may be the one stuck.
            queue_.clear();
            queuedBytes_ = 0;
            overflowed_ = true;
            if (!overflowSaid_) {
                overflowSaid_ = true;
                Log("recording stopped: the disk does not keep up (" +
                    SizeText(options_.maxQueuedBytes) +
                    " waited); it begins again with the next file");
                tally_.recordFailures.fetch_add(1);
            }
        }
    }
    wake_.notify_one();
}

void Recorder::StreamEnded() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    wake_.notify_all();
}

void Recorder::SourceRestarted() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The restart travels through the queue as a null tag, so it takes effect after the tags
        // that came before it and not in the middle of them.
        queue_.push_back({nullptr});
    }
    wake_.notify_one();
}

void Recorder::Run() {
    for (;;) {
        Item item;
        bool overflowed = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || ended_ || overflowed_ || !queue_.empty(); });
            // The flag is read and cleared under one lock, so an overflow is handled once, and
            // before any tag queued after it.
            overflowed = overflowed_;
            overflowed_ = false;
            if (!overflowed) {
                // Stop ends the loop at once and leaves the queue unwritten; the end of the stream
                // lets the queue run empty first.
                if (stop_ || (ended_ && queue_.empty())) break;
                item = std::move(queue_.front());
                queue_.pop_front();
                // Start queues its tags without counting their bytes, so the subtraction is
                // limited to what is counted; otherwise the unsigned total would wrap around.
                if (item.tag) queuedBytes_ -= std::min(queuedBytes_, item.tag->bytes.size());
            }
        }
        if (overflowed) {
            // (Said already.)
            failing_ = true;
            // Set before Close, so that Close does not take this cut-off file for a recovery. It
            // also makes Handle drop tags until the plan opens another file.
            failed_ = true;
            Close(plan_.lastMs());
            continue;
        }
        if (!item.tag) {
            plan_.Restarted();
            continue;
        }
        // Runs without the lock: disk writes must not block Offer, and Close may take mutex_
        // itself, which is not recursive.
        Handle(item.tag);
    }
    Close(plan_.lastMs());
}

void Recorder::TakeHeader(const TagPtr& header) {
    StreamHeaderParts parts;
    std::string error;
    // A header that cannot be split changes nothing: the parts of the previous one stay in use.
    if (!SplitStreamHeader(header->bytes.data(), header->bytes.size(), parts, error)) return;
    fileHeader_.assign(parts.fileHeader.data, parts.fileHeader.data + parts.fileHeader.size);
    auto copy = [](const FlvTagSpan& span, std::vector<uint8_t>& out) {
        out.assign(span.data, span.data + span.size);
        if (!out.empty()) SetTagTime(out.data(), 0);
    };
    copy(parts.metadata, metadata_);
    copy(parts.avcSequenceHeader, avc_);
    copy(parts.audioSequenceHeader, aac_);
    hasVideo_ = !avc_.empty();
}

void Recorder::TakeSequenceHeader(const TagPtr& tag) {
    std::vector<uint8_t>& slot = tag->bytes[0] == kFlvTagVideo ? avc_ : aac_;
    slot = tag->bytes;
    SetTagTime(slot.data(), 0);
}

void Recorder::Handle(const TagPtr& tag) {
    if (tag->kind == LiveTag::Kind::Header) {
        TakeHeader(tag);
        return;
    }
    // The new parameters are stored before the plan is asked, so a file opened from here on
    // already starts with them.
    if (tag->kind == LiveTag::Kind::SequenceHeader) TakeSequenceHeader(tag);
    const RecordPlan::Step step = plan_.Take(tag->kind, tag->keyFrame, tag->ms, hasVideo_);
    // One tag can end a file and begin the next, so the close comes first. The old file's last
    // time comes from the step, because the plan has already taken the new tag.
    if (step.close) Close(step.closedMs);
    if (step.open && !fileHeader_.empty()) {
        std::string error;
        failed_ = false;
        if (!Open(error)) Fail(error);
    }
    if (!step.write || fd_ < 0 || failed_ || tag->bytes.size() < kFlvTagHeaderSize) return;
    // Only the tag's header is copied, to give it the file's own time; the body is written
    // straight from the queued tag.
    tagHead_.assign(tag->bytes.begin(), tag->bytes.begin() + kFlvTagHeaderSize);
    SetTagTime(tagHead_.data(), step.ms);
    std::string error;
    if (!Write(tagHead_.data(), tagHead_.size(), error) ||
        !Write(tag->bytes.data() + kFlvTagHeaderSize, tag->bytes.size() - kFlvTagHeaderSize,
               error)) {
        Fail(error);
        return;
    }
    // Counted only once both writes are through. If written_ is 5000 and the body fails after its
    // 11-byte header, the file has at least 5011 bytes and Close cuts it back to 5000.
    written_ += tag->bytes.size();
    ++mediaTags_;
}

bool Recorder::Open(std::string& error) {
    const std::filesystem::path dir = std::filesystem::path(options_.dir) / stream_->name();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = dir.string() + ": " + ec.message();
        return false;
    }
    std::string base = (dir / StartName()).string();
    path_ = base + ".flv";
    // Two files may start within the same second; the later one gets "-1", "-2" and so on.
    for (int i = 1; std::filesystem::exists(path_, ec) && i < 100; ++i) {
        path_ = base + "-" + std::to_string(i) + ".flv";
    }
    part_ = path_ + ".part";
    startUnix_ = static_cast<int64_t>(std::time(nullptr));
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = part_ + ": " + std::strerror(errno);
        return false;
    }
    written_ = 0;
    mediaTags_ = 0;
    durationOffset_ = 0;
    size_t offset = 0;
    const FlvTagSpan metadata{metadata_.data(), metadata_.size()};
    // The offset found is relative to the metadata tag, which follows the file header directly. A
    // real position is therefore at least 13, which leaves 0 free to mean none.
    if (metadata && FindMetadataNumber(metadata, "duration", offset)) {
        durationOffset_ = kFileHeaderSize + offset;
    }
    // The order matters: durationOffset_ relies on the metadata coming second. If a write fails,
    // fd_ stays open, and Fail closes and removes the file because mediaTags_ is still 0.
    for (const std::vector<uint8_t>* part : {&fileHeader_, &metadata_, &avc_, &aac_}) {
        if (!Write(part->data(), part->size(), error)) return false;
        written_ += part->size();
    }
    return true;
}

bool Recorder::Write(const uint8_t* data, size_t size, std::string& error) {
    return size == 0 || WriteAll(fd_, data, size, error);
}

void Recorder::Close(uint32_t lastMs) {
    // Makes Close harmless when no file is open, as after a failure or at the end of Run.
    if (fd_ < 0) return;
    // Only whole tags: a write cut short by the disk is taken back.
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        // (What is past the last whole tag is skipped by readers anyway.)
    }
    const double seconds = lastMs / 1000.0;
    std::string error;
    const int fd = fd_;
    fd_ = -1;
    if (mediaTags_ == 0) {
        // Nothing of the stream in it (the disk failed at once): no file.
        ::close(fd);
        ::unlink(part_.c_str());
        return;
    }
    if (!Complete(fd, durationOffset_, seconds, part_, path_, error)) {
        Log("recording: " + part_ + ": " + error);
        return;
    }
    tally_.recordedFiles.fetch_add(1);
    if (options_.recorded) options_.recorded(path_, startUnix_, seconds, written_);
    // Only a file that ended without a failure of its own ends the episode; Fail and the overflow
    // path call Close with failed_ set. After this, a new failure or overflow is logged and
    // counted again.
    if (failing_ && !failed_) {
        failing_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            overflowSaid_ = false;
        }
        Log("recording again");
    }
    char line[64];
    std::snprintf(line, sizeof line, " (%.1f s, %llu bytes)", seconds,
                  static_cast<unsigned long long>(written_));
    Log("recorded " + path_ + line + (error.empty() ? "" : ": " + error));
}

void Recorder::Fail(const std::string& why) {
    // Once per episode: a disk that stays full is tried again at each new
    // file, and said again only once a file was whole in between.
    if (!failing_) {
        Log("recording stopped: " + why + "; it begins again with the next file");
        tally_.recordFailures.fetch_add(1);
    }
    failing_ = true;
    failed_ = true;
    Close(plan_.lastMs());
}

size_t RecoverRecordings(const std::string& dir) {
    size_t done = 0;
    std::error_code ec;
    // The paths are collected first, so the renames below do not change directories while they are
    // being walked.
    std::vector<std::filesystem::path> parts;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().string();
        if (it->is_regular_file(ec) && name.size() > 9 &&
            name.compare(name.size() - 9, 9, ".flv.part") == 0) {
            parts.push_back(it->path());
        }
    }
    for (const std::filesystem::path& part : parts) {
        const std::string name = part.string();
        // Dropping the five characters of ".part" leaves the final name.
        const std::string path = name.substr(0, name.size() - 5);
        const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        // The whole tags, each with its PreviousTagSize: only their
        // headers and back pointers are read (a file may be gigabytes).
        struct stat st {};
        const uint64_t fileSize = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        uint64_t end = fileSize >= kFileHeaderSize ? kFileHeaderSize : 0;
        uint32_t lastMs = 0;
        uint64_t tags = 0;
        uint64_t durationOffset = 0;
        auto readAt = [fd](uint64_t at, uint8_t* out, size_t n) {
            return ::pread(fd, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        };
        uint8_t head[kFlvTagHeaderSize], back[4];
        while (end != 0 && fileSize - end >= kFlvTagHeaderSize + 4 &&
               readAt(end, head, sizeof head)) {
            const size_t body = size_t{head[1]} << 16 | size_t{head[2]} << 8 | head[3];
            const size_t size = kFlvTagHeaderSize + body + 4;
            if (fileSize - end < size || !readAt(end + size - 4, back, sizeof back)) break;
            // The back pointer must equal header plus body: a body of 100 bytes takes 115 in the
            // file and is followed by 111. The first mismatch ends the whole part.
            const size_t previous =
                size_t{back[0]} << 24 | size_t{back[1]} << 16 | size_t{back[2]} << 8 | back[3];
            if (previous != kFlvTagHeaderSize + body) break;
            if (head[0] != kFlvTagScript) {
                // Audio and video times need not rise strictly in file order, so the largest one
                // gives the duration.
                lastMs = std::max(lastMs, TagTime(head));
            } else if (tags == 0) {
                // onMetaData, first: where its duration is.
                std::vector<uint8_t> script(size);
                size_t offset = 0;
                if (readAt(end, script.data(), size) &&
                    FindMetadataNumber(FlvTagSpan{script.data(), size}, "duration", offset)) {
                    // With no tag before it, the script tag starts right after the file header, so
                    // its offset counts from there.
                    durationOffset = kFileHeaderSize + offset;
                }
            }
            end += size;
            ++tags;
        }
        const uint64_t cut = fileSize - end;
        if (::ftruncate(fd, static_cast<off_t>(end)) != 0) {
            ::close(fd);
            continue;
        }
        std::string error;
        if (!Complete(fd, durationOffset, lastMs / 1000.0, name, path, error)) {
            LogLine("recording: " + name + " left as it is: " + error);
            continue;
        }
        ++done;
        char line[96];
        std::snprintf(line, sizeof line, ": %llu whole tags, %.1f s, %llu bytes past them cut off",
                      static_cast<unsigned long long>(tags), lastMs / 1000.0,
                      static_cast<unsigned long long>(cut));
        LogLine("recording: completed " + path + ", left unfinished before" + line);
    }
    return done;
}

}  // namespace flvtool
