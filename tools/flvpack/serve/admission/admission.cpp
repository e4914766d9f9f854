/*
 * Decides whether plays and publishes may go ahead, counts and logs refusals, and reports events
 * to the backend's hook URLs. A publish goes in steps that the caller strings together:
 * CheckPublish tests the request, AskPublish puts it to the backend, and Claim takes the name and
 * returns the lease. A play has CheckPlayToken and AskPlay. hooks_ exists only if at least one
 * hook URL is set, so each use of it follows a test of its URL or of the pointer itself.
 */
#include "serve/admission/admission.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "serve/base/deadlines.h"
#include "serve/base/hmac.h"
#include "serve/base/log.h"

namespace flvtool {

HookEvent NewHookEvent(const std::string& kind, const StreamRequest& request) {
    HookEvent e;
    e.event = kind;
    e.app = request.app;
    e.name = request.name;
    e.query = request.query;
    e.client = request.client;
    e.protocol = request.protocol;
    unsigned char id[16];
    // A failed draw does not hold up the event: it goes out with all id bytes zero.
    if (RAND_bytes(id, sizeof id) != 1) std::fill(id, id + sizeof id, 0);
    e.id = LowerHex(id, sizeof id);
    e.time = static_cast<int64_t>(std::time(nullptr));
    return e;
}

namespace {

// The codecs of the stream, as /streams shows them.
void NameCodecs(const LiveStream& stream, HookEvent& e) {
    const StreamStatus status = stream.Status();
    e.videoCodec = status.videoCodec;
    e.audioCodec = status.audioCodec;
}

}  // namespace

Admission::Admission(StreamDirectory& streams, const ServeOptions& options)
    : streams_(streams), options_(options) {
    if (!options.onPublish.empty() || !options.onPlay.empty() || !options.onUnpublish.empty() ||
        !options.onStop.empty() || !options.onRecord.empty()) {
        HookClient::Options hooks;
        hooks.timeout = std::chrono::milliseconds(options.hookTimeoutMs);
        // A callable rather than a copied value, so each call reads the directory's current
        // secret. It holds `streams` by reference, so the directory must outlive the last call.
        hooks.secret = [&streams] { return streams.secrets()->hookSecret; };
        hooks_ = std::make_shared<HookClient>(std::move(hooks));
    }
}

Admission::~Admission() = default;

// Returns false when there is nobody to ask, and `decided` is then never called: the caller goes
// on by itself. On true the answer comes later through asio::post, so `decided` runs on the
// caller's executor and not inside the hook client's callback.
bool Admission::Ask(const std::string& url, const std::string& kind, const StreamRequest& request,
                    const asio::any_io_executor& executor, Decided decided) {
    // No backend, no event: a play or a publish costs nothing more then.
    if (url.empty()) return false;
    hooks_->Ask(url, HookBody(NewHookEvent(kind, request)),
                [executor, decided = std::move(decided)](bool allowed) mutable {
                    asio::post(executor,
                               [decided = std::move(decided), allowed] { decided(allowed); });
                });
    return true;
}

PlayToken Admission::CheckPlayToken(const StreamRequest& request, const std::string& path) {
    const std::shared_ptr<const Secrets> secrets = streams_.secrets();
    if (secrets->playSecret.empty()) return PlayToken::Good;
    // The qualified name picks the free function; the bare name would find this member. The token
    // is checked against `path` and the current Unix time.
    const PlayToken token = flvtool::CheckPlayToken(secrets->playSecret, path, request.query,
                                                    static_cast<int64_t>(std::time(nullptr)));
    if (token == PlayToken::Good) return token;
    streams_.tally().Refused(Refusal::PlayToken);
    // An HTTP client is answered 403 with the reason; an RTMP player
    // shows little of its refusal, so the server's log says it.
    if (request.via() != "http") {
        streams_.LogRefusal("play without a token", request.via() + " " + request.client +
                                                        ": play " + Shown(request.full()) +
                                                        " refused: no good play token");
    }
    return token;
}

bool Admission::AskPlay(const StreamRequest& request, const asio::any_io_executor& executor,
                        Decided decided) {
    // A refusal is counted and logged before `decided` hears of it. The callback holds `this`, so
    // the Admission must still exist when the answer arrives.
    return Ask(options_.onPlay, "play", request, executor,
               [this, request, decided = std::move(decided)](bool allowed) {
                   if (!allowed) {
                       streams_.tally().Refused(Refusal::Backend);
                       streams_.LogRefusal("play refused by the backend",
                                           request.via() + " " + request.client + ": play " +
                                               Shown(request.full()) + " refused by the backend");
                   }
                   decided(allowed);
               });
}

// The result is an empty function when no stop URL is set, so test it before calling. Otherwise it
// owns copies of the client pointer, URL and request, and needs nothing from this object when it
// runs.
std::function<void(const ViewerStats&)> Admission::StopHook(const StreamRequest& request) {
    if (options_.onStop.empty()) return nullptr;
    return [hooks = hooks_, url = options_.onStop, request](const ViewerStats& s) {
        HookEvent e = NewHookEvent("stop", request);
        e.ended = true;
        e.bytes = s.bytesSent.load();
        e.framesDropped = s.framesDropped.load();
        e.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s.joined).count();
        hooks->Tell(url, request.app + "/" + request.name, e.event, HookBody(e));
    };
}

void Admission::Refused(const StreamRequest& request, const PublishDecision& decision,
                        const std::string& why, Refusal reason) {
    // A BadName code wins over the caller's reason: CheckPublish passes Unauthorized, but a
    // decision with the code NetStream.Publish.BadName is counted as BadName.
    streams_.tally().Refused(decision.code == "NetStream.Publish.BadName" ? Refusal::BadName
                                                                          : reason);
    streams_.LogRefusal(why, request.via() + " " + request.client + ": publish " +
                                 Shown(request.full()) + " refused: " + why);
}

bool Admission::CheckPublish(const StreamRequest& request, PublishDecision& decision,
                             std::chrono::milliseconds& delay) {
    std::string why;
    if (streams_.CheckPublication(request.app, request.name, request.query, request.peer, decision,
                                  why, delay)) {
        return true;
    }
    Refused(request, decision, why, Refusal::Unauthorized);
    return false;
}

// Unlike AskPlay, this records nothing when the backend refuses; that is left to
// PublishRefusedByBackend.
bool Admission::AskPublish(const StreamRequest& request, const asio::any_io_executor& executor,
                           Decided decided) {
    return Ask(options_.onPublish, "publish", request, executor, std::move(decided));
}

void Admission::PublishRefusedByBackend(const StreamRequest& request, PublishDecision& decision) {
    // Set before Refused is called: a PublishDecision starts with the BadName code, which would be
    // counted in place of Backend.
    decision.code = "NetStream.Publish.Unauthorized";
    decision.description = "refused by the server's backend";
    Refused(request, decision, "refused by the backend", Refusal::Backend);
}

std::unique_ptr<PublishLease> Admission::Claim(const StreamRequest& request,
                                               PublishDecision& decision,
                                               std::chrono::milliseconds& delay) {
    std::string why;
    std::shared_ptr<LiveStream> stream = streams_.TakePublication(
        request.app, request.name, request.query, request.peer, decision, why, delay);
    // Taking the name can fail even after CheckPublish has passed, so callers must handle a null
    // lease.
    if (stream == nullptr) {
        Refused(request, decision, why, Refusal::Unauthorized);
        return nullptr;
    }
    decision.accepted = true;
    // The backend is told once per publish that it ended, whether the
    // publisher said so or went away.
    std::function<void()> ended;
    if (!options_.onUnpublish.empty()) {
        // Built before `stream` is moved into the lease. The weak pointer keeps the hook from
        // holding the stream alive; if the stream is gone by then, the event goes without codec
        // names.
        ended = [hooks = hooks_, url = options_.onUnpublish, request,
                 weak = std::weak_ptr<LiveStream>(stream)] {
            HookEvent event = NewHookEvent("unpublish", request);
            if (const auto live = weak.lock()) NameCodecs(*live, event);
            hooks->Tell(url, request.full(), event.event, HookBody(event));
        };
    }
    return std::make_unique<PublishLease>(std::move(stream), std::move(ended));
}

std::chrono::milliseconds Admission::decisionBackstop() const {
    // Zero means that no hook URL is set, not that the time is up.
    return hooks_ ? hooks_->timeout() + deadlines::kDecisionBackstop : std::chrono::milliseconds(0);
}

void Admission::Recorded(const std::string& stream, const std::string& path, int64_t began,
                         double seconds, uint64_t bytes) {
    if (options_.onRecord.empty()) return;
    StreamRequest request = RequestOf(stream, "", "", {}, "");
    HookEvent e = NewHookEvent("record", request);
    // A stream that can no longer be found is still reported, with its codecs left unset.
    if (const auto live = streams_.Find(stream)) NameCodecs(*live, e);
    e.recorded = true;
    e.path = path;
    e.start = began;
    e.duration = seconds;
    e.bytes = bytes;
    hooks_->Tell(options_.onRecord, request.app + "/" + request.name, e.event, HookBody(e));
}

void Admission::StopHooks() {
    if (hooks_) hooks_->Stop();
}

}  // namespace flvtool
