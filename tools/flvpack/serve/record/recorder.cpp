/*
 * Takes a stream's tags from whoever delivers them and writes them to FLV files on a thread of its
 * own. Offer, StreamEnded and SourceRestarted only change the queue and the flags under mutex_.
 * Run empties the queue, and Handle asks the plan about each tag, then has Open, Write and Close
 * act on the one file being written. That file's state and the saved header parts belong to the
 * writer once it runs, so they are used without the lock. A failed write or a full queue ends the
 * file early, and writing resumes at the plan's next cut.
 */
#include "serve/record/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "output/flv_stream.h"
#include "serve/base/deadlines.h"
#include "serve/base/log.h"

namespace flvtool {
namespace {

constexpr size_t kFileHeaderSize = 13;  // FLV header and PreviousTagSize0

// write() may take fewer bytes than it was given, so the loop goes on from where it stopped. After
// an error part of the data may already be in the file; Close cuts that off.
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
    // 67108864 gives "64 MiB"; 1572864 is no whole number of MiB and gives "1536 KiB".
    return bytes >= (1u << 20) && bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                                          : std::to_string(bytes >> 10) + " KiB";
}

// The file's name: its start in UTC.
std::string StartName() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char name[32];
    // 15 characters and the end, such as 20261226-081500. Two files begun in the same second get
    // the same text here; CreatePart tells them apart.
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &utc);
    return name;
}

}  // namespace

// plan_ reads options_, not the parameter it was moved from; that works because options_ is
// declared before plan_.
Recorder::Recorder(std::shared_ptr<LiveStream> stream, RecordOptions options, Tally& tally)
    : stream_(std::move(stream)),
      options_(std::move(options)),
      tally_(tally),
      plan_(options_.segmentMs) {}

Recorder::~Recorder() {
    Stop();
    Join(deadlines::kRecorderGone);
    stream_->Unlisten(this);
}

void Recorder::Log(const std::string& what) const { LogLine(stream_->name() + ": " + what); }

void Recorder::Start() {
    const JoinPoint at = stream_->Listen(this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The tags up to at.seq are already in at.gop: with at.seq 120, Offer drops 120 and takes
        // 121, so no tag is queued twice. What is queued here is not counted in queuedBytes_.
        skipSeq_ = at.seq;
        hasVideo_ = at.hasVideo;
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
        if (queuedBytes_ > options_.maxQueuedBytes) {
            // The disk does not keep up: what waits goes, and so does the
            // file being written (completed as it stands). Said from here,
            // once: the writer may be the one stuck.
            queue_.clear();
            queuedBytes_ = 0;
            // Run sees the flag and closes the file on its own thread: fd_ is not touched from
            // here.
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
        // The restart goes through the queue to keep its place: tags offered before it are still
        // planned as the old source's.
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
            overflowed = overflowed_;
            overflowed_ = false;
            if (!overflowed) {
                // A stop leaves what is queued unwritten; the end of the stream first lets the
                // queue run empty. An overflow is dealt with before either.
                if (stop_ || (ended_ && queue_.empty())) break;
                item = std::move(queue_.front());
                queue_.pop_front();
                // Start's tags were never added to the count, so a plain subtraction could wrap
                // below zero.
                if (item.tag) queuedBytes_ -= std::min(queuedBytes_, item.tag->bytes.size());
            }
        }
        if (overflowed) {
            // (Said already.)
            failing_ = true;
            // Set before Close, which would otherwise take this file for a whole one and log
            // "recording again". The plan is not told: it goes on as if the file were open, and
            // Handle drops tags until the plan opens the next.
            failed_ = true;
            Close(plan_.lastMs());
            continue;
        }
        if (!item.tag) {
            plan_.Restarted();
            continue;
        }
        Handle(item.tag);
    }
    Close(plan_.lastMs());
}

void Recorder::TakeHeader(const TagPtr& header) {
    StreamHeaderParts parts;
    std::string error;
    // A header that cannot be split leaves the parts of the one before in use.
    if (!SplitStreamHeader(header->bytes.data(), header->bytes.size(), parts, error)) return;
    fileHeader_.assign(parts.fileHeader.data, parts.fileHeader.data + parts.fileHeader.size);
    auto copy = [](const FlvTagSpan& span, std::vector<uint8_t>& out) {
        out.assign(span.data, span.data + span.size);
        if (!out.empty()) SetTagTime(out.data(), 0);
    };
    copy(parts.metadata, metadata_);
    copy(parts.avcSequenceHeader, avc_);
    copy(parts.audioSequenceHeader, aac_);
    // Decides where files may begin: at key frames only, or at any media tag when there is no
    // video.
    hasVideo_ = !avc_.empty();
}

void Recorder::TakeSequenceHeader(const TagPtr& tag) {
    std::vector<uint8_t>& slot = tag->bytes[0] == kFlvTagVideo ? avc_ : aac_;
    // Kept for the next file's header only; the plan answers this tag with no write and a cut at
    // the next place a file can begin.
    slot = tag->bytes;
    SetTagTime(slot.data(), 0);
}

void Recorder::Handle(const TagPtr& tag) {
    if (tag->kind == LiveTag::Kind::Header) {
        TakeHeader(tag);
        return;
    }
    if (tag->kind == LiveTag::Kind::SequenceHeader) TakeSequenceHeader(tag);
    const RecordPlan::Step step = plan_.Take(tag->kind, tag->keyFrame, tag->ms, hasVideo_);
    // Close comes before Open, as there is only one fd_. With 60 s segments and a file begun at
    // 5000 ms, a key frame at 64000 stays in it (59000), and one at 66000 closes it and begins the
    // next at 0.
    if (step.close) Close(step.closedMs);
    if (step.open && !fileHeader_.empty()) {
        std::string error;
        failed_ = false;
        if (!Open(error)) Fail(error);
    }
    if (!step.write || fd_ < 0 || failed_ || tag->bytes.size() < kFlvTagHeaderSize) return;
    // Only this copy of the header gets the file's time; the tag itself is left as it came.
    tagHead_.assign(tag->bytes.begin(), tag->bytes.begin() + kFlvTagHeaderSize);
    SetTagTime(tagHead_.data(), step.ms);
    std::string error;
    if (!Write(tagHead_.data(), tagHead_.size(), error) ||
        !Write(tag->bytes.data() + kFlvTagHeaderSize, tag->bytes.size() - kFlvTagHeaderSize,
               error)) {
        Fail(error);
        return;
    }
    // Counted only when header and body are both written, so written_ is always a tag boundary to
    // cut back to.
    written_ += tag->bytes.size();
    ++mediaTags_;
}

bool Recorder::Open(std::string& error) {
    dir_ = options_.dir->OpenStream(stream_->name(), error);
    if (!dir_) return false;
    std::string name;
    startUnix_ = static_cast<int64_t>(std::time(nullptr));
    fd_ = CreatePart(dir_.get(), StartName(), name, error);
    if (fd_ < 0) {
        error = options_.dir->path() + "/" + stream_->name() + "/" + error;
        return false;
    }
    name_ = name + ".flv";
    part_ = name_ + ".part";
    written_ = 0;
    mediaTags_ = 0;
    durationOffset_ = 0;
    size_t offset = 0;
    const FlvTagSpan metadata{metadata_.data(), metadata_.size()};
    if (metadata && FindMetadataNumber(metadata, "duration", offset)) {
        // The metadata tag follows the 13-byte file header, so an offset of 40 in the tag is 53 in
        // the file. A real offset is thus never 0, which means none.
        durationOffset_ = kFileHeaderSize + offset;
    }
    for (const std::vector<uint8_t>* part : {&fileHeader_, &metadata_, &avc_, &aac_}) {
        // The file exists by now: the caller's Fail closes it, and with no media tag in it Close
        // removes it.
        if (!Write(part->data(), part->size(), error)) return false;
        written_ += part->size();
    }
    return true;
}

bool Recorder::Write(const uint8_t* data, size_t size, std::string& error) {
    return size == 0 || WriteAll(fd_, data, size, error);
}

void Recorder::Close(uint32_t lastMs) {
    if (fd_ < 0) return;
    // Only whole tags: a write cut short by the disk is taken back.
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
        // (What is past the last whole tag is skipped by readers anyway.)
    }
    const double seconds = lastMs / 1000.0;
    std::string error;
    const int fd = fd_;
    // Cleared first, so that a second Close for the same file does nothing.
    fd_ = -1;
    if (mediaTags_ == 0) {
        // Nothing of the stream in it (the disk failed at once): no file.
        ::close(fd);
        ::unlinkat(dir_.get(), part_.c_str(), 0);
        return;
    }
    const std::string where = options_.dir->path() + "/" + stream_->name() + "/";
    if (!CompleteFile(dir_.get(), fd, durationOffset_, seconds, part_, name_, error)) {
        Log("recording: " + where + part_ + ": " + error);
        return;
    }
    const std::string path = where + name_;
    tally_.recordedFiles.fetch_add(1);
    if (options_.recorded) options_.recorded(path, startUnix_, seconds, written_);
    if (failing_ && !failed_) {
        failing_ = false;
        {
            // Offer reads overflowSaid_ on other threads.
            std::lock_guard<std::mutex> lock(mutex_);
            overflowSaid_ = false;
        }
        Log("recording again");
    }
    char line[64];
    std::snprintf(line, sizeof line, " (%.1f s, %llu bytes)", seconds,
                  static_cast<unsigned long long>(written_));
    Log("recorded " + path + line + (error.empty() ? "" : ": " + error));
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

}  // namespace flvtool
