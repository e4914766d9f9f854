/*
 * Keeps a list of per-stream service sets under one mutex and passes the start, sweep, stop and
 * join calls on to each of them. A set is built from the planner's answer for the stream's name
 * and enters the list only if it has something to do. At the end Stop must come before Join, so
 * that all have been told to end while Join waits for them one by one.
 */
#include "serve/services/services.h"

#include <algorithm>
#include <utility>

#include "serve/base/deadlines.h"
#include "serve/base/log.h"

namespace flvtool {

Services::Services(const ServeOptions& options, Tally& tally, StreamServices::Recorded recorded)
    : options_(options),
      planner_(!options.recordDir.empty(), options.recordStreams, options.pushes, options.insecure),
      context_{options, recordDir_, tally, std::move(recorded)} {}

Services::~Services() { Clear(); }

void Services::AddConfigured(const std::shared_ptr<LiveStream>& stream) {
    auto services =
        std::make_unique<StreamServices>(stream, planner_.For(stream->name()), context_);
    // A stream still to be recorded does not count as empty, so it stays in the list until
    // StartRecording reaches it.
    if (services->empty()) return;
    std::lock_guard<std::mutex> lock(servicesMutex_);
    streams_.push_back(std::move(services));
}

void Services::AddPublished(const std::shared_ptr<LiveStream>& stream) {
    auto services =
        std::make_unique<StreamServices>(stream, planner_.For(stream->name()), context_);
    if (services->empty()) return;
    std::lock_guard<std::mutex> lock(servicesMutex_);
    services->StartPushing();
    // The flag is read under the same lock StartRecording sets it under, so a stream added
    // meanwhile is recorded either here or by that loop.
    if (recording_) services->StartRecording();
    streams_.push_back(std::move(services));
}

bool Services::PushedOncePublished(const std::string& stream) const {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    for (const auto& services : streams_) {
        if (services->name() == stream) return false;  // of the command line
    }
    return !planner_.For(stream).pushes.empty();
}

bool Services::OpenRecordDir(std::string& error) {
    // Without a record directory there is nothing to open, and this succeeds with the error
    // untouched.
    return options_.recordDir.empty() || recordDir_.Open(options_.recordDir, error);
}

size_t Services::RecoverRecordings() { return recordDir_.Recover(); }

void Services::StartRecording() {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    for (auto& services : streams_) services->StartRecording();
    recording_ = true;
}

void Services::StartPushing() {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    for (auto& services : streams_) services->StartPushing();
}

void Services::Sweep() {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    streams_.erase(
        std::remove_if(streams_.begin(), streams_.end(),
                       [](const std::unique_ptr<StreamServices>& s) { return s->Sweep(); }),
        streams_.end());
}

void Services::Stop() {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    for (auto& services : streams_) services->Stop();
}

bool Services::Join() {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    bool done = true;
    // &= rather than && so that the remaining streams' pushers are still waited for after one has
    // timed out.
    for (auto& services : streams_) done &= services->JoinPushers(deadlines::kPushersEnd);
    size_t stuck = 0;
    // One deadline for all recordings, counted from after the pushers' wait: if the first uses it
    // up, the others get a wait of zero.
    const auto until = std::chrono::steady_clock::now() + deadlines::kRecordingsEnd;
    for (auto& services : streams_) stuck += !services->JoinRecording(until);
    if (stuck != 0) {
        LogLine(std::to_string(stuck) +
                " recording(s) left unfinished: the disk does not answer; completed at "
                "the next start");
        done = false;
    }
    return done;
}

void Services::Clear() {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    streams_.clear();
}

}  // namespace flvtool
