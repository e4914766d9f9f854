// Whether a client may play or publish a stream, decided one way for every
// protocol: the play token or the stream key (the directory's rules), then
// the web backend when the operator named one (--on-play, --on-publish),
// its answer posted back to the connection's own thread; every refusal
// counted and said in the log, a few a minute of each kind; and the
// backend told when what it allowed ends (--on-stop, --on-unpublish).
//
// The connections ask here and know nothing of the hook client or its
// events. Any thread may call it.
#ifndef FLVPACK_TOOLS_SERVE_ADMISSION_H
#define FLVPACK_TOOLS_SERVE_ADMISSION_H

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtmp/rtmp_server_session.h"
#include "serve/admission/play_token.h"
#include "serve/admission/stream_directory.h"
#include "serve/admission/stream_request.h"
#include "serve/backend/hook_client.h"
#include "serve/backend/hook_event.h"
#include "serve/base/tally.h"
#include "serve/serve_options.h"
#include "serve/stream/publish_lease.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

class Admission {
public:
    Admission(StreamDirectory& streams, const ServeOptions& options);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    StreamDirectory& streams() { return streams_; }

    // The backend's answer, on the executor the connection gave.
    using Decided = std::function<void(bool allowed)>;

    // A play: the token for the stream's URL path `path` when streams play
    // from signed URLs only (Good without a secret); a refusal is counted.
    PlayToken CheckPlayToken(const StreamRequest& request, const std::string& path);
    // The backend asked (--on-play): `decided` runs on `executor`, and a
    // refusal is counted and logged. False when there is no --on-play:
    // nothing is asked, and the play may go on at once.
    bool AskPlay(const StreamRequest& request, const asio::any_io_executor& executor,
                 Decided decided);
    // What the viewer calls as it leaves: the backend told (--on-stop),
    // or null without the hook.
    std::function<void(const ViewerStats&)> StopHook(const StreamRequest& request);

    // A publish: the name and the key (before a backend is asked, and
    // again at the claim); false with the refusal for the client, counted
    // and logged. A wrong key sets `delay`, how long its refusal waits
    // (serve/admission/key_failures.h).
    bool CheckPublish(const StreamRequest& request, PublishDecision& decision,
                      std::chrono::milliseconds& delay);
    // The backend asked (--on-publish), as for a play.
    bool AskPublish(const StreamRequest& request, const asio::any_io_executor& executor,
                    Decided decided);
    // The claim on APP/NAME: the lease to hand its tracks and frames to,
    // whose end tells the backend (--on-unpublish), or null with the
    // refusal (counted, logged) in `decision`.
    std::unique_ptr<PublishLease> Claim(const StreamRequest& request, PublishDecision& decision,
                                        std::chrono::milliseconds& delay);
    // A publish the backend refused.
    void PublishRefusedByBackend(const StreamRequest& request, PublishDecision& decision);

    // The longest a decision can take: the hook's timeout, and a margin.
    std::chrono::milliseconds decisionBackstop() const;
    // A recording complete (--on-record).
    void Recorded(const std::string& stream, const std::string& path, int64_t began, double seconds,
                  uint64_t bytes);
    // The server stops: decisions waiting are refused, notifications left
    // are dropped.
    void StopHooks();

private:
    bool Ask(const std::string& url, const std::string& kind, const StreamRequest& request,
             const asio::any_io_executor& executor, Decided decided);
    void Refused(const StreamRequest& request, const PublishDecision& decision,
                 const std::string& why, Refusal reason);

    StreamDirectory& streams_;
    const ServeOptions& options_;
    std::shared_ptr<HookClient> hooks_;  // null without hooks; held by viewers' stop hooks too
};

// A new event of `kind` about the request's stream, with a fresh id and
// the time.
HookEvent NewHookEvent(const std::string& kind, const StreamRequest& request);

}  // namespace flvtool

#endif
