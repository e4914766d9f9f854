// Every stream the server has, by name: those named on the command line,
// which live as long as the server, and those publishers bring (APP/NAME),
// with the rules of who may publish one: the key (the stream's own, else
// the server's; with none, loopback only), one publisher per name unless
// the first has gone quiet (an encoder that reconnects takes its stream
// over), and a publisher that leaves has the grace period to come back.
// A published stream that ends leaves the directory, and is freed (its
// GOP, its fan-outs) once its last viewer or connection lets go: a
// connection holds a stream by a shared pointer, the directory only a weak
// one then, so that its viewers can still be let go of when the server
// stops. Any thread may call it. (Whether a client may play a stream, and what the
// backend says, is serve/admission/admission.h's.)
#ifndef FLVPACK_TOOLS_SERVE_STREAM_DIRECTORY_H
#define FLVPACK_TOOLS_SERVE_STREAM_DIRECTORY_H

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtmp/rtmp_server_session.h"
#include "serve/admission/key_failures.h"
#include "serve/backend/control_api.h"
#include "serve/base/log.h"
#include "serve/base/tally.h"
#include "serve/serve_options.h"
#include "serve/stream/live_stream.h"

namespace flvtool {

class StreamDirectory : public ControlTargets {
public:
    // `make` makes a stream (with its fan-outs) for a name and an input;
    // `tally` outlives the directory and every connection that holds one
    // of its slots (a connection whose handler waits when the network
    // threads stop goes with their io_context, after the directory).
    using MakeStream = std::function<std::shared_ptr<LiveStream>(const std::string& name,
                                                                 const std::string& input)>;
    StreamDirectory(const ServeOptions& options, MakeStream make, Tally& tally);

    // The command line's streams, made at once; they never leave.
    const std::map<std::string, std::shared_ptr<LiveStream>>& configured() const {
        return configured_;
    }
    // A stream to watch: null when there is none, or the server stops.
    std::shared_ptr<LiveStream> Find(const std::string& name) const;
    // A publisher's claim on APP/NAME (from `peer`): the stream to hand its
    // frames to, or null with the refusal for the client and `why` for the
    // log; a wrong key sets `delay`, how long its refusal waits
    // (KeyFailures).
    // The same rules without the claim: the name and the key, before a
    // backend is asked (TakePublication checks them again after).
    bool CheckPublication(const std::string& app, const std::string& name, const std::string& query,
                          const asio::ip::address& peer, PublishDecision& decision,
                          std::string& why, std::chrono::milliseconds& delay);
    std::shared_ptr<LiveStream> TakePublication(const std::string& app, const std::string& name,
                                                const std::string& query,
                                                const asio::ip::address& peer,
                                                PublishDecision& decision, std::string& why,
                                                std::chrono::milliseconds& delay);
    std::vector<StreamStatus> Status() const;
    // Once a second: published streams whose publisher did not come back
    // end and leave. True when streams that left before have been freed
    // since the last call (their memory can go back to the system).
    bool Sweep();
    // Calls f on every stream that viewers may still hold: the configured,
    // the published, and those that ended but are not freed yet.
    void ForEach(const std::function<void(LiveStream&)>& f);
    // The server stops: nothing more is found or taken.
    void Close() { closed_ = true; }
    // The keys and the play secret in force; replaced on SIGHUP.
    std::shared_ptr<const Secrets> secrets() const { return secrets_.current(); }
    void ReplaceSecrets(Secrets secrets) { secrets_.Replace(std::move(secrets)); }
    const ServeOptions& options() const { return options_; }
    // The control API's: a published stream's publisher, a viewer by id.
    bool ClosePublication(const std::string& appName) override;
    bool CloseViewer(uint64_t id) override;
    // The connections held and refused, for /metrics.
    Tally& tally() { return tally_; }
    bool closed() const { return closed_; }
    // A line about a client refused or closed before it was let in: a few
    // a minute of each kind, with a count of those left out.
    void LogRefusal(const std::string& kind, const std::string& line);
    // The control API's token, by address as the stream keys are
    // (KeyFailures): how long `peer` still waits before a token of its is
    // checked again; a wrong one counted, a right one forgetting the rest.
    std::chrono::milliseconds ApiWait(const asio::ip::address& peer);
    void ApiTokenChecked(const asio::ip::address& peer, bool right);

private:
    // The publisher's key (its stream's, else the server's) or, with no
    // key, its address on loopback; else `decision` says why not.
    bool PublishAllowed(const std::string& full, const std::string& query,
                        const asio::ip::address& peer, PublishDecision& decision, std::string& why,
                        std::chrono::milliseconds& delay);

    const ServeOptions& options_;
    SecretStore secrets_;
    Tally& tally_;
    const MakeStream make_;
    std::map<std::string, std::shared_ptr<LiveStream>> configured_;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;  // the published and the retired
    std::map<std::string, std::shared_ptr<LiveStream>> published_;
    std::vector<std::weak_ptr<LiveStream>> retired_;
    std::mutex keyFailuresMutex_;
    KeyFailures keyFailures_;
    KeyFailures apiFailures_;  // wrong control API tokens, under the same mutex
    std::mutex refusalLogMutex_;
    std::map<std::string, std::unique_ptr<LogLimiter>> refusalLog_;  // by kind
};

}  // namespace flvtool

#endif
