/*
 * Runs one stream's recorder and pushers from start to join. The constructor makes a pusher for
 * each target of the plan, while the recorder is made only in StartRecording. Stop tells them to
 * end; Sweep and the Join methods then find out whether they have, and Sweep also frees those that
 * did.
 */
#include "serve/services/stream_services.h"

#include <algorithm>
#include <utility>

namespace flvtool {

StreamServices::StreamServices(std::shared_ptr<LiveStream> stream, ServicePlan plan,
                               const Context& context)
    : stream_(std::move(stream)), plan_(std::move(plan)), context_(context) {
    for (const RtmpTarget& target : plan_.pushes) {
        pushers_.push_back(std::make_unique<Pusher>(stream_, target, context_.options.limits));
    }
}

StreamServices::~StreamServices() {
    recorder_.reset();
    pushers_.clear();
}

void StreamServices::StartPushing() {
    for (auto& pusher : pushers_) pusher->Start();
}

void StreamServices::StartRecording() {
    if (!plan_.record || recorder_ != nullptr) return;
    // Cleared so that a recording that ended and was swept is not begun again, and so that empty()
    // can turn true once the recorder is gone.
    plan_.record = false;  // once
    const ServeOptions& options = context_.options;
    RecordOptions record;
    if (!options.onRecord.empty() && context_.recorded) {
        // The lambda holds its own copies of the function and the name, so it keeps no pointer to
        // this object.
        record.recorded = [recorded = context_.recorded, name = stream_->name()](
                              const std::string& path, int64_t began, double seconds,
                              uint64_t bytes) { recorded(name, path, began, seconds, bytes); };
    }
    record.dir = &context_.recordDir;
    record.segmentMs = options.recordSegmentMs;
    record.maxQueuedBytes = options.recordQueueBytes;
    recorder_ = std::make_unique<Recorder>(stream_, record, context_.tally);
    recorder_->Start();
}

void StreamServices::Stop() {
    for (auto& pusher : pushers_) pusher->Stop();
    if (recorder_) recorder_->Stop();
}

bool StreamServices::Sweep() {
    // A zero timeout only asks whether the recorder has ended; one still running is kept for the
    // next sweep.
    if (recorder_ && recorder_->Join(std::chrono::milliseconds(0))) recorder_.reset();
    pushers_.erase(std::remove_if(pushers_.begin(), pushers_.end(),
                                  [](const std::unique_ptr<Pusher>& p) {
                                      return p->Join(std::chrono::milliseconds(0));
                                  }),
                   pushers_.end());
    return empty();
}

bool StreamServices::JoinPushers(std::chrono::milliseconds timeout) {
    bool done = true;
    for (auto& pusher : pushers_) done &= pusher->Join(timeout);
    return done;
}

bool StreamServices::JoinRecording(std::chrono::steady_clock::time_point until) {
    if (!recorder_) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Past the deadline the time left is negative: -300 ms becomes 0, and the recorder is still
    // asked once.
    return recorder_->Join(std::max(left, std::chrono::milliseconds(0)));
}

}  // namespace flvtool
