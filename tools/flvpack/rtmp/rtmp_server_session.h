// The server's side of one RTMP connection from a publisher (OBS, FFmpeg,
// GStreamer, a hardware encoder), with no transport: bytes in, bytes to
// send back out, and what the publisher does as calls on a handler.
//
// The exchange a publisher expects, and the answers it waits for:
//   handshake                     S0 S1 S2 (simple or digest)
//   connect(app, tcUrl)           Window Acknowledgement Size, Set Peer
//                                 Bandwidth, Set Chunk Size, then _result
//                                 NetConnection.Connect.Success
//   releaseStream, FCPublish      _result (clients do not wait for them)
//   createStream                  _result with the message stream id 1
//   publish(NAME[?QUERY], type)   Stream Begin and onStatus
//                                 NetStream.Publish.Start, or an error
//                                 status and the connection closed
//   @setDataFrame onMetaData      the stream's metadata
//   audio, video, aggregate       media, as FLV tag bodies with times
//   FCUnpublish, deleteStream     the end of the publication
// Acknowledgements go back for each window's worth of bytes received, as
// the client's Window Acknowledgement Size asks.
#ifndef FLVPACK_TOOLS_RTMP_RTMP_SERVER_SESSION_H
#define FLVPACK_TOOLS_RTMP_RTMP_SERVER_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/amf0_reader.h"
#include "rtmp/rtmp_chunk.h"

namespace flvtool {

// The answer to a publish: taken, or refused with the status that clients
// show their users (nginx-rtmp's and SRS's codes).
// `pending`: the handler decides later (a web backend is asked), and
// gives its decision to RtmpServerSession::Decided; the session takes no
// message meanwhile.
struct PublishDecision {
    bool accepted = false;
    bool pending = false;
    std::string code = "NetStream.Publish.BadName";  // when refused
    std::string description;
};

// The answer to a play: taken, or refused with the status players and
// edges act on (StreamNotFound promptly: an edge's retry depends on it).
struct PlayDecision {
    bool accepted = false;
    bool pending = false;
    std::string code = "NetStream.Play.StreamNotFound";  // when refused
    std::string description;
};

class RtmpPublishHandler {
public:
    virtual ~RtmpPublishHandler() = default;
    // connect: false refuses the connection (NetConnection.Connect.Rejected
    // with `description`, then the session ends), as a server that has no
    // room for another publisher does.
    virtual bool OnConnect(std::string& description) {
        (void)description;
        return true;
    }
    // `app` from connect, `name` and `query` (after '?', as sent: OBS's
    // "Stream Key" field gives NAME?key=SECRET) from publish.
    virtual PublishDecision OnPublish(const std::string& app, const std::string& name,
                                      const std::string& query) = 0;
    // The values of onMetaData (after "@setDataFrame" and its name).
    virtual void OnMetadata(const std::vector<Amf0Value>& values) = 0;
    // An FLV tag body: `type` 8 audio, 9 video; `timestamp` in ms on the
    // publisher's clock. The payload may be rewritten in place.
    virtual void OnMedia(uint8_t type, uint32_t timestamp, std::vector<uint8_t>& payload) = 0;
    virtual void OnUnpublish() = 0;
    // play NAME[?QUERY] on the connection's stream: whether it is served;
    // a handler that only takes publishers refuses every play.
    virtual PlayDecision OnPlay(const std::string& app, const std::string& name,
                                const std::string& query) {
        (void)app, (void)name, (void)query;
        PlayDecision d;
        d.description = "this server takes publishers only";
        return d;
    }
    // The player closed its stream (closeStream, deleteStream).
    virtual void OnStopPlay() {}
};

class RtmpServerSession {
public:
    explicit RtmpServerSession(RtmpPublishHandler& handler);

    // Bytes from the client. What to send back is appended to `out`. False
    // when the connection must close: `why` for the log (the client's
    // refusal is in `out` already).
    bool Feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out, std::string& why);
    bool publishing() const { return publishing_; }
    // A publish or a play waits for the handler's decision: what comes
    // meanwhile waits in the reader (the caller stops reading).
    bool deciding() const { return deciding_ != Deciding::None; }
    // The decision that was pending: answered as Feed would have, then the
    // messages that came behind it are taken. Returns as Feed does.
    bool Decided(const PublishDecision& decision, std::vector<uint8_t>& out, std::string& why);
    bool Decided(const PlayDecision& decision, std::vector<uint8_t>& out, std::string& why);
    bool playing() const { return playing_; }
    // The reader of what the client sends, with its chunk streams' state,
    // for whoever reads the connection from now on (a player's viewer).
    ChunkReader TakeReader() { return std::move(reader_); }
    // What a player is told when its stream ends, as nginx-rtmp and SRS
    // tell it: Play.UnpublishNotify, then Play.Stop.
    void PlayEnded(std::vector<uint8_t>& out);
    // A publication the server ends (a codec it cannot carry): the encoder
    // is told why (onStatus NetStream.Publish.Rejected, level error, which
    // FFmpeg and OBS put in their log) before the connection closes.
    void PublishFailed(const std::string& description, std::vector<uint8_t>& out);
    // The chunk size of what the server sends once a play is taken: media
    // in few chunks (SRS's and nginx-rtmp's choice; large enough for most
    // frames, small enough for every client's buffers).
    static constexpr uint32_t kPlayChunkSize = 60000;
    bool handshakeDone() const { return state_ == State::Messages; }
    const std::string& app() const { return app_; }
    // The longest media message taken: FLV's 24-bit data size. Before its
    // publish is taken, a client's messages are commands, and a client
    // that nobody let in holds no more than that many bytes per chunk
    // stream.
    static constexpr uint32_t kMaxMessage = 0xFFFFFF;
    static constexpr uint32_t kMaxCommand = 64 * 1024;

private:
    enum class State { C0C1, C2, Messages };
    bool Handle(RtmpMessage& m, std::vector<uint8_t>& out, std::string& why);
    bool Command(const std::vector<Amf0Value>& v, std::vector<uint8_t>& out, std::string& why);
    void AnswerFourCcList(const Amf0Value& object, std::vector<uint8_t>& answer);
    bool Connect(const std::vector<Amf0Value>& v, double transaction, std::vector<uint8_t>& out,
                 std::string& why);
    bool Publish(const std::vector<Amf0Value>& v, std::vector<uint8_t>& out, std::string& why);
    bool Play(const std::vector<Amf0Value>& v, std::vector<uint8_t>& out, std::string& why);
    bool AnswerPublish(const PublishDecision& decision, const std::string& stream,
                       std::vector<uint8_t>& out, std::string& why);
    bool AnswerPlay(const PlayDecision& decision, const std::string& stream,
                    std::vector<uint8_t>& out, std::string& why);
    // The messages the reader holds, each handled before the next is read,
    // until a decision is pending.
    bool Drain(std::vector<uint8_t>& out, std::string& why);
    void Aggregate(const RtmpMessage& m);
    void Send(uint8_t csid, uint8_t type, uint32_t streamId, const std::vector<uint8_t>& payload,
              std::vector<uint8_t>& out);
    void Status(const std::string& level, const std::string& code, const std::string& description,
                std::vector<uint8_t>& out);

    RtmpPublishHandler& handler_;
    State state_ = State::C0C1;
    std::vector<uint8_t> handshake_;  // bytes of C0 C1 or C2 so far
    ChunkReader reader_{kMaxCommand};
    ChunkWriter writer_;
    RtmpMessage message_;  // reused: its buffer goes back to the reader
    std::string app_;
    bool publishing_ = false;
    bool playing_ = false;
    enum class Deciding { None, Publish, Play } deciding_ = Deciding::None;
    std::string decidingStream_;  // the name the pending decision is about
    uint64_t received_ = 0, acknowledged_ = 0;
    uint32_t clientWindow_ = 0;  // the client's Window Acknowledgement Size
};

}  // namespace flvtool

#endif
