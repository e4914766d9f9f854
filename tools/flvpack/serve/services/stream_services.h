// What runs beside one live stream, apart from its viewers: its recording
// (--record) and its push targets (--push), each on a thread of its own and
// fed from the stream's tags as a listener. Made with the stream, by its
// plan (serve/services/service_plan.h); it ends with the stream, once each
// of its services has ended.
#ifndef FLVPACK_TOOLS_SERVE_STREAM_SERVICES_H
#define FLVPACK_TOOLS_SERVE_STREAM_SERVICES_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serve/base/tally.h"
#include "serve/push/pusher.h"
#include "serve/record/record_dir.h"
#include "serve/record/recorder.h"
#include "serve/serve_options.h"
#include "serve/services/service_plan.h"
#include "serve/stream/live_stream.h"

namespace flvtool {

class StreamServices {
public:
    // Told of each recorded file completed (--on-record): the stream
    // (APP/NAME), the file's path, start (Unix seconds), duration and size.
    using Recorded = std::function<void(const std::string& stream, const std::string& path,
                                        int64_t began, double seconds, uint64_t bytes)>;
    struct Context {
        const ServeOptions& options;
        RecordDir& recordDir;  // opened before any recording starts
        Tally& tally;
        Recorded recorded;  // null without --on-record
    };
    StreamServices(std::shared_ptr<LiveStream> stream, ServicePlan plan, const Context& context);
    ~StreamServices();
    StreamServices(const StreamServices&) = delete;
    StreamServices& operator=(const StreamServices&) = delete;

    const std::string& name() const { return stream_->name(); }
    bool empty() const { return pushers_.empty() && recorder_ == nullptr && !plan_.record; }
    void StartPushing();
    void StartRecording();  // when the plan records it
    void Stop();
    // Services that have ended go; true when none is left.
    bool Sweep();
    // Each pusher waited for up to `timeout`; false when one is still blocked.
    bool JoinPushers(std::chrono::milliseconds timeout);
    // The recording waited for until `until`; false when its writer is
    // still blocked (on its disk).
    bool JoinRecording(std::chrono::steady_clock::time_point until);

private:
    const std::shared_ptr<LiveStream> stream_;
    ServicePlan plan_;
    const Context& context_;
    std::vector<std::unique_ptr<Pusher>> pushers_;
    std::unique_ptr<Recorder> recorder_;
};

}  // namespace flvtool

#endif
