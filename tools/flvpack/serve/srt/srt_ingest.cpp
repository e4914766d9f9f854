#include "serve/srt/srt_ingest.h"

#include <pthread.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include "input/av_input.h"
#include "serve/admission/admission.h"
#include "serve/base/log.h"
#include "serve/net/peer_address.h"
#include "serve/srt/srt_player.h"
#include "serve/srt/srt_stream_id.h"
#include "serve/srt/ts_muxer.h"
#include "serve/stream/viewer_placement.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {
namespace {

static_assert(srt_reject::kBadRequest == SRT_REJX_BAD_REQUEST &&
                  srt_reject::kUnauthorized == SRT_REJX_UNAUTHORIZED &&
                  srt_reject::kConflict == SRT_REJX_CONFLICT &&
                  srt_reject::kBadMode == SRT_REJX_BAD_MODE,
              "the rejection codes are libsrt's");

// How long a read waits before it looks whether the server stops, and how
// long a caller may send nothing before it is taken for gone.
constexpr int kReadWaitMs = 500;
constexpr int kSilentMs = 5000;
// How long a send to a receiver may wait for room before it is taken for
// gone (libsrt's live sender drops what is late itself: this is a stall).
constexpr int kSendWaitMs = 2000;

// A caller as the rules compare it and the log shows it, as a TCP client
// is (serve/net/peer_address.h): an IPv4 caller of the dual-stack listener
// is the IPv4 address it is, not ::ffff:a.b.c.d.
struct Peer {
    asio::ip::address address;
    std::string shown;  // ADDRESS:PORT
};

Peer PeerOf(const sockaddr* a) {
    asio::ip::udp::endpoint endpoint;
    const size_t length = a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(endpoint.data(), a, length);
    endpoint.resize(length);
    Peer peer;
    peer.address = Unmapped(endpoint.address());
    peer.shown = peer.address.to_string() + ":" + std::to_string(endpoint.port());
    return peer;
}

std::string LastSrtError() { return srt_getlasterror_str(); }

// libsrt's figures of a caller's link since it connected (never cleared).
bool LinkOf(SRTSOCKET socket, const std::string& client, PublisherLink& link) {
    SRT_TRACEBSTATS perf{};
    if (srt_bstats(socket, &perf, 0) < 0) return false;
    link.protocol = "srt";
    link.address = client;
    link.rttMs = perf.msRTT;
    link.receiveMbps = perf.mbpsRecvRate;
    link.receivedPackets = static_cast<uint64_t>(perf.pktRecvTotal);
    link.lostPackets = static_cast<uint64_t>(perf.pktRcvLossTotal);
    link.retransmittedPackets = static_cast<uint64_t>(perf.pktRcvRetrans);
    link.droppedPackets = static_cast<uint64_t>(perf.pktRcvDropTotal);
    link.receiveBufferMs = perf.msRcvBuf;
    return true;
}

}  // namespace

struct SrtIngest::Caller {
    SRTSOCKET socket = SRT_INVALID_SOCK;
    std::string client;
    asio::ip::address peer;
    std::string streamId;
    std::thread thread;
    std::atomic<bool> done{false};
};

SrtIngest::SrtIngest(Settings settings, Admission& admission, asio::any_io_executor decisions)
    : settings_(std::move(settings)), admission_(admission), decisions_(std::move(decisions)) {}

SrtIngest::~SrtIngest() { Stop(); }

bool SrtIngest::Start(std::string& error) {
    if (srt_startup() < 0) {
        error = "SRT: " + LastSrtError();
        return false;
    }
    // libsrt's own lines (a rejected handshake, a closed listener) only at
    // their worst: each caller's fate is in this server's log, in its words.
    srt_setloglevel(LOG_CRIT);
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(settings_.host, ec);
    if (ec) {
        error = "--srt: " + settings_.host + " is not an address";
        return false;
    }
    listener_ = srt_create_socket();
    const int latency = static_cast<int>(settings_.latencyMs);
    const int no = 0;
    srt_setsockflag(listener_, SRTO_RCVLATENCY, &latency, sizeof latency);
    srt_setsockflag(listener_, SRTO_PEERLATENCY, &latency, sizeof latency);
    // A caller that sends a stream id of another form still reaches the
    // callback, and is refused there with why.
    srt_setsockflag(listener_, SRTO_IPV6ONLY, &no, sizeof no);
    if (!settings_.passphrase.empty() &&
        srt_setsockflag(listener_, SRTO_PASSPHRASE, settings_.passphrase.data(),
                        static_cast<int>(settings_.passphrase.size())) < 0) {
        error = "--srt-passphrase-file: " + LastSrtError();
        return false;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoi(settings_.port));
    const asio::ip::udp::endpoint endpoint(address, port);
    if (srt_bind(listener_, endpoint.data(), static_cast<int>(endpoint.size())) < 0 ||
        srt_listen(listener_, 64) < 0) {
        error = "cannot listen on " + settings_.host + ":" + settings_.port +
                " for SRT: " + LastSrtError();
        srt_close(listener_);
        listener_ = -1;
        return false;
    }
    srt_listen_callback(
        listener_,
        [](void* self, SRTSOCKET ns, int, const sockaddr* peer, const char* id) {
            return static_cast<SrtIngest*>(self)->Handshake(ns, peer, id);
        },
        this);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    const std::string host =
        settings_.host.find(':') != std::string::npos ? "[" + settings_.host + "]" : settings_.host;
    LogLine("taking SRT callers at srt://" + host + ":" + settings_.port +
            " (stream id #!::r=APP/NAME,m=publish; m=request plays a stream as MPEG-TS); each "
            "published stream served at /APP/NAME.flv" +
            (settings_.passphrase.empty() ? "" : "; encrypted (--srt-passphrase-file)"));
    return true;
}

// On libsrt's thread, in the caller's handshake: the stream id read and
// the rules asked (never the backend, which may take seconds); a refusal
// says why in the log and to the caller, by its code.
int SrtIngest::Handshake(int socket, const void* peerAddress, const char* streamId) {
    const Peer peer = PeerOf(static_cast<const sockaddr*>(peerAddress));
    const std::string& client = peer.shown;
    SrtStreamId id;
    int code = 0;
    std::string why;
    if (!ParseSrtStreamId(streamId != nullptr ? streamId : "", id, code, why)) {
        LogLine("srt " + client + ": refused: " + why);
        srt_setrejectreason(socket, code);
        return -1;
    }
    const StreamRequest request = RequestOf(id.resource, id.query, client, peer.address, "srt");
    if (id.mode == SrtStreamId::Mode::Request) {
        int refusal = 0;
        if (Played(request, refusal) == nullptr) {
            srt_setrejectreason(socket, refusal);
            return -1;
        }
        return 0;
    }
    PublishDecision decision;
    std::chrono::milliseconds delay{0};
    if (!admission_.CheckPublish(request, decision, delay)) {
        srt_setrejectreason(socket, decision.code == "NetStream.Publish.BadName"
                                        ? srt_reject::kConflict
                                        : srt_reject::kUnauthorized);
        return -1;
    }
    return 0;
}

// The stream a receiver asks for (APP/NAME, or NAME under live/), when its
// token is good; null with SRT's code for why, said in the log.
std::shared_ptr<LiveStream> SrtIngest::Played(const StreamRequest& request, int& refusal) {
    StreamDirectory& streams = admission_.streams();
    const std::string full = request.full();
    std::shared_ptr<LiveStream> stream = streams.Find(full);
    if (stream == nullptr && request.app == "live") stream = streams.Find(request.name);
    if (stream == nullptr || streams.closed()) {
        streams.LogRefusal("play of no stream", "srt " + request.client + ": play " + Shown(full) +
                                                    " refused: no such stream");
        refusal = srt_reject::kNotFound;
        return nullptr;
    }
    // (A refusal is counted and said in the log by the check.)
    if (admission_.CheckPlayToken(request, "/" + stream->name() + ".flv") != PlayToken::Good) {
        refusal = srt_reject::kUnauthorized;
        return nullptr;
    }
    // A stream of codecs MPEG-TS does not carry here is refused before any
    // byte; one that changes to them later ends its receivers with why.
    const TagPtr header = stream->CurrentHeader();
    TsTracks tracks;
    std::string why;
    if (header != nullptr && ReadTsTracks(header->bytes.data(), header->bytes.size(), tracks) &&
        !TsCarries(tracks, why)) {
        streams.LogRefusal("play over SRT of a codec TS does not carry",
                           "srt " + request.client + ": play " + Shown(full) + " refused: " + why);
        refusal = srt_reject::kNotSupportedMedia;
        return nullptr;
    }
    return stream;
}

void SrtIngest::AcceptLoop() {
    while (!stopping_) {
        sockaddr_storage storage{};
        int length = sizeof storage;
        const SRTSOCKET s = srt_accept(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
        if (s == SRT_INVALID_SOCK) {
            if (stopping_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto caller = std::make_shared<Caller>();
        caller->socket = s;
        const Peer peer = PeerOf(reinterpret_cast<sockaddr*>(&storage));
        caller->client = peer.shown;
        caller->peer = peer.address;
        char id[512] = {};
        int idLength = sizeof id - 1;
        srt_getsockflag(s, SRTO_STREAMID, id, &idLength);
        caller->streamId.assign(id, static_cast<size_t>(std::max(0, idLength)));
        const int wait = kReadWaitMs;
        srt_setsockflag(s, SRTO_RCVTIMEO, &wait, sizeof wait);
        Reap();
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            srt_close(s);
            break;
        }
        callers_.push_back(caller);
        caller->thread = std::thread([this, caller] {
            // Named as libsrt names its own (SRT:RcvQ, SRT:TsbPd), for top -H.
            pthread_setname_np(pthread_self(), "SRT:caller");
            Serve(caller);
            caller->done = true;
        });
    }
}

// A caller's thread: the backend asked, the stream claimed, its MPEG-TS
// demuxed into the stream until it ends, goes silent or the server stops.
void SrtIngest::Serve(const std::shared_ptr<Caller>& caller) {
    const std::string who = "srt " + caller->client;
    SrtStreamId id;
    int code = 0;
    std::string why;
    if (!ParseSrtStreamId(caller->streamId, id, code, why)) {
        srt_close(caller->socket);
        return;
    }
    const StreamRequest request =
        RequestOf(id.resource, id.query, caller->client, caller->peer, "srt");
    if (id.mode == SrtStreamId::Mode::Request) {
        Play(caller, request);
        return;
    }
    const bool allowed = BackendAllows([&](Admission::Decided decided) {
        return admission_.AskPublish(request, decisions_, std::move(decided));
    });
    if (!allowed) {
        PublishDecision decision;
        admission_.PublishRefusedByBackend(request, decision);
        srt_close(caller->socket);
        return;
    }
    PublishDecision decision;
    std::chrono::milliseconds delay{0};
    std::unique_ptr<PublishLease> lease = admission_.Claim(request, decision, delay);
    if (lease == nullptr) {
        srt_close(caller->socket);
        return;
    }
    LogLine(who + ": publishing " + request.full());
    // The network thread the stream's viewers gather on, as an RTMP
    // publisher's do on its connection's: its frames then cross to one
    // thread, not to each thread that accepted one of its viewers.
    const size_t home = nextHome_++ % std::max<size_t>(1, settings_.threads);
    const SRTSOCKET socket = caller->socket;
    auto silentSince = std::chrono::steady_clock::now();
    // The link's figures, kept as it goes: a socket that broke off has none.
    PublisherLink last;
    auto lastTaken = silentSince;
    // Set once the socket has given its last byte: what the demuxer hands
    // out after that, it flushed at the end.
    bool readEnded = false;
    auto read = [this, socket, caller, &silentSince, &last, &lastTaken, &readEnded](
                    uint8_t* buffer, int size) -> int {
        for (;;) {
            if (stopping_) return 0;
            const int n = srt_recvmsg(socket, reinterpret_cast<char*>(buffer), size);
            if (n > 0) {
                silentSince = std::chrono::steady_clock::now();
                if (silentSince - lastTaken >= std::chrono::seconds(1)) {
                    lastTaken = silentSince;
                    LinkOf(socket, caller->client, last);
                }
                return n;
            }
            if (n == SRT_ERROR && srt_getlasterror(nullptr) == SRT_EASYNCRCV) {
                const auto silent = std::chrono::steady_clock::now() - silentSince;
                if (silent < std::chrono::milliseconds(kSilentMs)) continue;
            }
            readEnded = true;
            return 0;  // the caller closed, broke off, or went silent
        }
    };
    AvInputOptions options;
    options.quiet = true;
    options.arrivalOrder = true;
    std::string error;
    std::unique_ptr<AvInput> source = AvInput::Open(who, read, options, error);
    bool begun = false;
    std::string end = "disconnected";
    if (source == nullptr) {
        end = error;
    } else {
        MediaPacket packet;
        // A frame that does not parse (cut by packets lost past the
        // latency budget) is left out, and the stream goes on: SRT is the
        // lossy link's protocol. The read's own end ends it.
        LogLimiter skipped;
        for (;;) {
            const PacketSource::Result got = source->Next(packet, error);
            if (got == PacketSource::Result::End) break;
            if (got == PacketSource::Result::Error) {
                skipped.Log(who + " (" + request.full() + "): a frame left out: " + error);
                continue;
            }
            if (!begun) {
                if (!lease->Begin(
                        home, *source, "SRT", error, [socket] { srt_close(socket); },
                        [socket, client = caller->client](PublisherLink& link) {
                            return LinkOf(socket, client, link);
                        })) {
                    end = error;
                    break;
                }
                begun = true;
            }
            // A video PES says not where it ends (encoders leave its length
            // out): the one cut off by the caller's end is handed out as if
            // whole, and libsrt's live mode closes without sending what
            // was still to be retransmitted. Video flushed at the end is
            // left out; audio, whose frames say their length, is checked.
            if (readEnded && packet.video) continue;
            lease->Frame(packet);
        }
    }
    lease->End();
    // What the link went through, for the log.
    PublisherLink link;
    if (LinkOf(socket, caller->client, link) || !(link = last).protocol.empty()) {
        char figures[160];
        std::snprintf(figures, sizeof figures,
                      "; RTT %.1f ms, %llu packets: %llu lost, %llu retransmitted, %llu dropped",
                      link.rttMs, static_cast<unsigned long long>(link.receivedPackets),
                      static_cast<unsigned long long>(link.lostPackets),
                      static_cast<unsigned long long>(link.retransmittedPackets),
                      static_cast<unsigned long long>(link.droppedPackets));
        end += figures;
    }
    srt_close(socket);
    LogLine(who + " (" + request.full() + "): closed: " + end);
}

// The backend's answer, waited for on the caller's own thread (its
// connection has nothing else to do meanwhile): `ask` asks it, false when
// there is no hook to ask; no answer within the backstop is a refusal.
bool SrtIngest::BackendAllows(const std::function<bool(Admission::Decided)>& ask) {
    auto decided = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = decided->get_future();
    if (!ask([decided](bool allowed) { decided->set_value(allowed); })) return true;
    return answer.wait_for(admission_.decisionBackstop()) == std::future_status::ready &&
           answer.get();
}

// A receiver's thread: the backend asked (--on-play), then the stream as
// MPEG-TS until it ends, the receiver goes or the server stops; the
// backend told (--on-stop).
void SrtIngest::Play(const std::shared_ptr<Caller>& caller, const StreamRequest& request) {
    const std::string who = "srt " + caller->client;
    const bool allowed = BackendAllows([&](Admission::Decided decided) {
        return admission_.AskPlay(request, decisions_, std::move(decided));
    });
    if (!allowed) {
        srt_close(caller->socket);
        return;
    }
    int refusal = 0;
    const std::shared_ptr<LiveStream> stream = Played(request, refusal);
    if (stream == nullptr) {
        srt_close(caller->socket);
        return;
    }
    const int wait = kSendWaitMs;
    srt_setsockflag(caller->socket, SRTO_SNDTIMEO, &wait, sizeof wait);
    auto stats = std::make_shared<ViewerStats>();
    stats->address = caller->client;
    stats->protocol = "srt";
    const auto left = admission_.StopHook(request);
    LogLine(who + ": playing " + stream->name() + " as MPEG-TS");
    std::string end;
    {
        SrtPlayer player(stream, caller->socket, settings_.limits, stats);
        end = player.Run(stopping_);
    }
    if (left) left(*stats);
    srt_close(caller->socket);
    char figures[96];
    std::snprintf(figures, sizeof figures, "; %llu bytes, %llu frames dropped",
                  static_cast<unsigned long long>(stats->bytesSent.load()),
                  static_cast<unsigned long long>(stats->framesDropped.load()));
    LogLine(who + " (" + stream->name() + "): stopped playing: " + end + figures);
}

void SrtIngest::Reap() {
    std::vector<std::shared_ptr<Caller>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = callers_.begin(); it != callers_.end();) {
            if ((*it)->done) {
                ended.push_back(*it);
                it = callers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : ended) c->thread.join();
}

void SrtIngest::Stop() {
    if (stopping_.exchange(true)) return;
    if (listener_ >= 0) srt_close(listener_);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::shared_ptr<Caller>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        all.swap(callers_);
    }
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
    }
    srt_cleanup();
}

}  // namespace flvtool
