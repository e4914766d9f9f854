// One connection to the RTMP ingest (`serve --rtmp`): a publisher's bytes
// go through the RTMP session; its frames go to the published stream of
// its name, on this connection's network thread. Every step has a
// deadline: the handshake and publish within 10 s, then frames at least
// every 10 s.
#ifndef FLVPACK_TOOLS_SERVE_RTMP_CONNECTION_H
#define FLVPACK_TOOLS_SERVE_RTMP_CONNECTION_H

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/published_media.h"
#include "rtmp/rtmp_server_session.h"
#include "serve/admission/stream_request.h"
#include "serve/base/connection_slot.h"
#include "serve/base/tally.h"
#include "serve/net/link.h"
#include "serve/net/read_pacer.h"

namespace flvtool {

class Admission;
class LiveStream;
class PublishLease;
class StreamDirectory;

class RtmpConnection : public std::enable_shared_from_this<RtmpConnection>,
                       private RtmpPublishHandler {
public:
    // `tls`: RTMPS (a TLS handshake first).
    // `overCap`: the server has no room for it; its connect is answered
    // with a refusal (after the handshake, so that the encoder can say why).
    // `thread`: the network thread it runs on (a player joins that
    // thread's fan-out); `pacer`: that thread's, under a write budget
    // (serve/net/read_pacer.h), which then reads what it publishes.
    RtmpConnection(asio::ip::tcp::socket socket, Admission& admission, ConnectionSlot slot,
                   size_t thread, ReadPacer* pacer, SSL_CTX* tls = nullptr, bool overCap = false);
    void Start();

private:
    bool OnConnect(std::string& description) override;
    PublishDecision OnPublish(const std::string& app, const std::string& name,
                              const std::string& query) override;
    void OnMetadata(const std::vector<Amf0Value>& values) override;
    void OnMedia(uint8_t type, uint32_t timestamp, std::vector<uint8_t>& payload) override;
    void OnUnpublish() override;
    PlayDecision OnPlay(const std::string& app, const std::string& name,
                        const std::string& query) override;
    // A play taken, once its answers are out: the connection becomes the
    // stream's viewer.
    void HandOver();
    // What the session answered to bytes (or to a decision): written, and
    // the connection reads on, hands over to its viewer, waits for a
    // decision or closes.
    void Answered(bool ok, std::vector<uint8_t> out, const std::string& why);
    // The backend's answer to a publish or a play that waited for it.
    void PublishDecided(bool allowed);
    void PlayDecided(bool allowed);
    // The claim of a publish that its rules (and the backend) allow.
    PublishDecision Claim();
    std::function<void()> CloseHandle();
    // The request a play or publish command makes.
    StreamRequest Asked(const std::string& app, const std::string& name,
                        const std::string& query) const;
    std::string protocol() const { return link_.secure() ? "rtmps" : "rtmp"; }

    void Read();
    // A publisher's read at a tick: what has come, without waiting.
    void ReadNow();
    void Write(std::vector<uint8_t> bytes);
    void WriteNext();
    // The deadline, `timeout` from now (false: as the timer is set).
    void Arm(std::chrono::seconds timeout, bool from_now = true);
    void Close(const std::string& why);
    void RefuseLater(std::vector<uint8_t> refusal, const std::string& why);
    bool Waiting(uint32_t timestamp);  // for a track the metadata announced

    const bool overCap_;
    const size_t thread_;
    ReadPacer* const pacer_;
    bool paced_ = false;     // read at the pacer's ticks from now on
    bool readFull_ = false;  // the last paced read filled the buffer: more waits
    // The latest media; its deadline is checked when the timer comes due,
    // not set again for each message.
    std::chrono::steady_clock::time_point heard_ = std::chrono::steady_clock::now();
    std::shared_ptr<LiveStream> played_;  // the stream a play asked for
    bool handOver_ = false;               // once the answers are written
    Link link_;
    asio::steady_timer timer_;
    Admission& admission_;
    StreamDirectory& streams_;
    ConnectionSlot slot_;
    std::string address_;
    RtmpServerSession session_{*this};
    PublishedMedia media_;
    // The publication: from its claim to the connection's end, the one
    // way its frames reach the stream.
    std::unique_ptr<PublishLease> lease_;
    std::string streamName_;  // APP/NAME
    // The publish or play as asked, while the backend decides, and for
    // the events that follow it.
    StreamRequest asked_;
    bool begun_ = false;  // the stream has this publisher's tracks
    bool announcedVideo_ = false, announcedAudio_ = false;
    bool waitStarted_ = false;
    uint32_t waitFrom_ = 0;  // the publisher's time of the first frame waited on
    bool closing_ = false;
    bool refused_ = false;                       // logged as a refusal already
    std::chrono::milliseconds refusalDelay_{0};  // a wrong key's, for its address
    // Reads: small until the publish is taken (the handshake's 1537 bytes
    // and commands), so that idle or refused clients hold little; then
    // large, for frames.
    static constexpr size_t kSmallRead = 4096, kLargeRead = 64 * 1024;
    static constexpr size_t kLowWater = 16 * 1024;  // a paced publisher's SO_RCVLOWAT
    std::vector<uint8_t> in_ = std::vector<uint8_t>(kSmallRead);
    std::deque<std::vector<uint8_t>> out_;
    std::string failure_;  // a broken frame: the connection closes
};

}  // namespace flvtool

#endif
