// Records one stream as it is served: FLV files in DIR/APP/NAME/ (a stream
// of the command line in DIR/NAME/), each named by its start in UTC
// (20261226-081500.flv), cut where RecordPlan says.
//
// A file is written as NAME.flv.part and becomes NAME.flv only once it is
// complete: its onMetaData duration set in place, its data on the disk
// (fdatasync), then the rename. FLV is whole at every tag boundary, so a
// crash leaves the .part readable up to its last whole tag, and
// RecordDir::Recover completes it at the next start.
//
// The disk never holds up the stream: the tags go to a thread of the
// recorder's own through a queue bounded in bytes. A queue that fills (a
// disk too slow) or a write that fails (a full disk) stops the recording
// of this stream: the file so far is completed, one line is logged, the
// failure counted; the recording begins again with the next file.
#ifndef FLVPACK_TOOLS_SERVE_RECORDER_H
#define FLVPACK_TOOLS_SERVE_RECORDER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/base/tally.h"
#include "serve/base/worker_thread.h"
#include "serve/record/record_dir.h"
#include "serve/record/record_plan.h"
#include "serve/stream/live_stream.h"

namespace flvtool {

struct RecordOptions {
    // Told of each file completed: its path, start (Unix seconds),
    // duration (seconds) and size.
    std::function<void(const std::string& path, int64_t start, double seconds, uint64_t bytes)>
        recorded;
    const RecordDir* dir = nullptr;     // outlives the recorder
    uint32_t segmentMs = 0;             // 0: a file per publication
    size_t maxQueuedBytes = 64u << 20;  // waiting for the disk
};

class Recorder final : public TagListener {
public:
    Recorder(std::shared_ptr<LiveStream> stream, RecordOptions options, Tally& tally);
    ~Recorder() override;
    void Start();
    // The file being written is completed, and the thread ends.
    void Stop();
    bool Join(std::chrono::milliseconds timeout) { return thread_.Join(timeout); }

    void Offer(const TagPtr& tag) override;
    void StreamEnded() override;
    void SourceRestarted() override;

private:
    struct Item {
        TagPtr tag;  // null: the source restarted
    };
    void Run();
    void Handle(const TagPtr& tag);
    // The stream's header as the next file starts with it: file header,
    // onMetaData and the sequence headers, all at 0.
    void TakeHeader(const TagPtr& header);
    void TakeSequenceHeader(const TagPtr& tag);
    bool Open(std::string& error);
    bool Write(const uint8_t* data, size_t size, std::string& error);
    // Completes the file: its duration (its latest tag's time), fdatasync,
    // its name.
    void Close(uint32_t lastMs);
    void Fail(const std::string& why);
    void Log(const std::string& what) const;

    std::shared_ptr<LiveStream> stream_;
    const RecordOptions options_;
    Tally& tally_;
    RecordPlan plan_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    size_t queuedBytes_ = 0;
    uint64_t skipSeq_ = 0;
    bool overflowed_ = false, ended_ = false, stop_ = false;
    bool overflowSaid_ = false;  // until a file is whole again

    // The writer's.
    std::vector<uint8_t> fileHeader_, metadata_, avc_, aac_;
    bool hasVideo_ = false;
    bool failed_ = false;     // until the next file
    bool failing_ = false;    // since the disk failed, until a file is whole again
    uint64_t mediaTags_ = 0;  // in the file being written
    int fd_ = -1;
    DirFd dir_;                     // DIR/APP/NAME, while a file is written
    std::string name_, part_;       // in dir_
    int64_t startUnix_ = 0;         // the file's start
    uint64_t written_ = 0;          // bytes of whole tags in the file
    uint64_t durationOffset_ = 0;   // of onMetaData's duration in the file; 0: none
    std::vector<uint8_t> tagHead_;  // a tag's 11-byte header, with its time rewritten
    WorkerThread thread_;
};

}  // namespace flvtool

#endif
