/*
 * Keeps one running HlsStream per live stream in a map guarded by a mutex. For begins a run or
 * returns the present one, Find returns it only to a caller with the right session, and both touch
 * it so that its idle time starts again. Sweep takes out runs that have been idle too long, and
 * Stop takes out all of them and refuses new ones. Both stop the runs after releasing the mutex,
 * so a slow stop does not block requests for other streams.
 */
#include "serve/hls/hls_origin.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "serve/base/deadlines.h"
#include "serve/base/log.h"

namespace flvtool {

// The steady clock never jumps when the system time is set, which would otherwise make streams
// look idle or fresh.
int64_t HlsNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

HlsOrigin::HlsOrigin(HlsSettings settings) : settings_(settings) {}

HlsOrigin::~HlsOrigin() { Stop(); }

std::shared_ptr<HlsStream> HlsOrigin::For(const std::shared_ptr<LiveStream>& stream) {
    std::shared_ptr<HlsStream> hls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Callers must expect null here, once Stop has run.
        if (stopped_) return nullptr;
        auto found = streams_.find(stream.get());
        if (found != streams_.end()) {
            found->second->Touch(HlsNowMs());
            return found->second;
        }
        // The session: the wall clock's milliseconds (unique across restarts
        // of the server, whose URIs a cache may still hold) and a count.
        const int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        char session[32];
        // Wall time 1000 and count 5 give "3e805". The count wraps after 256 starts, and at most
        // 18 digits fit the buffer.
        std::snprintf(session, sizeof session, "%llx%02x", static_cast<unsigned long long>(wall),
                      static_cast<unsigned>(started_++ & 0xFF));
        hls = std::make_shared<HlsStream>(stream, settings_, session);
        hls->Touch(HlsNowMs());
        streams_.emplace(stream.get(), hls);
        // Started under the lock: a second request for it waits until its
        // join point is in.
        hls->Start();
    }
    LogLine(stream->name() + ": HLS begins (session " + hls->session() + ")");
    return hls;
}

std::shared_ptr<HlsStream> HlsOrigin::Find(const std::shared_ptr<LiveStream>& stream,
                                           const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = streams_.find(stream.get());
    if (found == streams_.end() || found->second->session() != session) return nullptr;
    found->second->Touch(HlsNowMs());
    return found->second;
}

void HlsOrigin::Fill(std::vector<StreamStatus>& streams) {
    // The shared pointers keep the runs alive while they are counted without the lock.
    std::vector<std::shared_ptr<HlsStream>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : streams_) all.push_back(entry.second);
    }
    const int64_t now = HlsNowMs();
    for (const auto& hls : all) {
        for (StreamStatus& s : streams) {
            if (s.name == hls->stream()->name()) hls->Count(s.hlsViewers, s.hlsRequests, now);
        }
    }
}

void HlsOrigin::Sweep() {
    std::vector<std::shared_ptr<HlsStream>> idle;
    const int64_t now = HlsNowMs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = streams_.begin(); it != streams_.end();) {
            const bool ended = it->second->With([](const HlsSegmenter& s) { return s.ended(); });
            const auto limit = ended ? deadlines::kHlsEnded : deadlines::kHlsIdle;
            // Idle time is read under the same mutex that For and Find hold while touching, so a
            // run just handed out is not judged by its older time.
            if (it->second->idleMs(now) >=
                std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) {
                idle.push_back(it->second);
                it = streams_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& hls : idle) {
        // Asked again only to choose the log text; the run is already out of the map, and a new
        // request may have begun another.
        const bool ended = hls->With([](const HlsSegmenter& s) { return s.ended(); });
        hls->Stop();
        LogLine(hls->stream()->name() + (ended ? ": HLS ends with the stream"
                                               : ": HLS stops (nobody asked for it in " +
                                                     deadlines::Shown(deadlines::kHlsIdle) + ")"));
    }
}

void HlsOrigin::Stop() {
    std::map<const LiveStream*, std::shared_ptr<HlsStream>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set in the same locked step as the swap, so For cannot add a run that nobody would stop.
        // A second call finds an empty map and does nothing.
        stopped_ = true;
        all.swap(streams_);
    }
    for (auto& entry : all) entry.second->Stop();
}

}  // namespace flvtool
