// Every stream's services (serve/services/stream_services.h), made as the
// directory makes each stream: the command line's streams are recorded and
// pushed once the server runs, a published stream from its first
// publication to the end of its grace. The server starts, sweeps and stops
// them here and owns no recorder or pusher itself. Any thread may call it;
// the streams' services are under servicesMutex_.
#ifndef FLVPACK_TOOLS_SERVE_SERVICES_H
#define FLVPACK_TOOLS_SERVE_SERVICES_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "serve/record/record_dir.h"
#include "serve/services/service_plan.h"
#include "serve/services/stream_services.h"

namespace flvtool {

class Services {
public:
    Services(const ServeOptions& options, Tally& tally, StreamServices::Recorded recorded);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // A stream of the command line: its pushers made now; started, and its
    // recording begun, by StartRecording and StartPushing.
    void AddConfigured(const std::shared_ptr<LiveStream>& stream);
    // A published stream, as it is made (under the directory's lock: its
    // header is not there yet): pushed at once; recorded once
    // StartRecording has run.
    void AddPublished(const std::shared_ptr<LiveStream>& stream);
    // Whether a published stream of this name will be pushed (the start's
    // line says so).
    bool PushedOncePublished(const std::string& stream) const;

    // At the start, before any recording: the record directory opened and
    // locked; then what a previous run left unfinished completed (a count).
    bool OpenRecordDir(std::string& error);
    size_t RecoverRecordings();
    // The command line's streams recorded; published ones from now on at once.
    void StartRecording();
    // The command line's streams' pushers, once their streams have started.
    void StartPushing();
    // Once a second: services that ended go (their streams may be freed).
    void Sweep();
    // Ctrl-C: each told to end (a recording completes its file)...
    void Stop();
    // ...and waited for: each pusher up to deadlines::kPushersEnd, then the
    // recordings up to deadlines::kRecordingsEnd in all. False when one is
    // still blocked (said in the log for recordings: the disk does not
    // answer); it is left to the process's end, never destroyed under it.
    bool Join();
    void Clear();

private:
    const ServeOptions& options_;
    const ServicePlanner planner_;
    RecordDir recordDir_;
    const StreamServices::Context context_;
    mutable std::mutex servicesMutex_;  // what follows
    std::vector<std::unique_ptr<StreamServices>> streams_;
    bool recording_ = false;  // StartRecording has run
};

}  // namespace flvtool

#endif
