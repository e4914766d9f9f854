// Publishes one stream to an RTMP server: the client side of the simple
// handshake, connect, createStream and publish, then FLV tags as RTMP
// messages (an RTMP message is an FLV tag without its 11-byte header and
// PreviousTagSize: type = TagType, timestamp = the tag's time).
//
// Blocking, with a timeout on every wait: a publisher runs on a thread of
// its own (the muxer's, or one per push target of the live server).
// rtmps://: the same over TLS (OpenSSL through Asio), the server's
// certificate checked against the system's CAs and the host name.
#ifndef FLVPACK_TOOLS_RTMP_RTMP_PUBLISHER_H
#define FLVPACK_TOOLS_RTMP_RTMP_PUBLISHER_H

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/rtmp_chunk.h"
#include "rtmp/rtmp_url.h"

namespace flvtool {

class RtmpPublisher {
public:
    // `stop`, when set and non-zero, ends every wait within 100 ms (the
    // command's Ctrl-C).
    explicit RtmpPublisher(RtmpTarget target, const std::atomic<int>* stop = nullptr);
    ~RtmpPublisher();
    RtmpPublisher(const RtmpPublisher&) = delete;
    RtmpPublisher& operator=(const RtmpPublisher&) = delete;

    enum class Result {
        Ok,
        Refused,  // the server said no (BadName, an error status, _error)
        Failed,   // the network or the protocol failed
    };
    // Connects and publishes; Ok once the server said NetStream.Publish.Start.
    Result Open(std::string& error);
    // The body of an onMetaData script tag, sent as @setDataFrame.
    bool SendMetadata(const uint8_t* body, size_t size, std::string& error);
    // One FLV tag's body as a message of `type` (8 audio, 9 video).
    bool SendMedia(uint8_t type, uint32_t timestamp, const uint8_t* body, size_t size,
                   std::string& error);
    // FCUnpublish and deleteStream (best effort), then the connection closes.
    void Close();
    bool open() const { return published_; }

private:
    // Runs what was started until `done` or `limit`; false when the time
    // ran out (or the stop came), the operation then abandoned.
    enum class Abandon { Cancel, Close };
    bool Await(const bool& done, std::chrono::milliseconds limit, Abandon abandon);
    void RunFor(std::chrono::milliseconds limit, const bool& done);
    bool stopped() const { return stop_ != nullptr && *stop_ != 0; }
    bool Connect(std::string& error);
    bool SecureHandshake(std::string& error);  // rtmps://: TLS over the connection
    // Calls f with the stream the bytes go over: TLS or the socket.
    template <typename F>
    void Over(F f) {
        if (tls_) {
            f(*tls_);
        } else {
            f(socket_);
        }
    }
    bool Handshake(std::string& error);
    bool Send(std::string& error);  // writes out_ and empties it
    bool SendCommand(const std::vector<uint8_t>& amf, uint32_t streamId, std::string& error);
    // Reads and handles what the server sends, until `until()` holds or the
    // time is up.
    template <typename Until>
    bool Wait(Until until, const char* what, std::string& error);
    bool ReadSome(std::chrono::milliseconds timeout, std::string& error);
    bool Received(size_t n, std::string& error);  // n new bytes in in_
    bool Handle(const RtmpMessage& m, std::string& error);
    bool HandleCommand(const std::vector<uint8_t>& payload, std::string& error);
    bool Poll(std::string& error);  // what has come in, without waiting

    const RtmpTarget target_;
    const std::chrono::milliseconds timeout_{10000};
    const std::atomic<int>* const stop_;
    bool closing_ = false;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::unique_ptr<asio::ssl::context> tlsContext_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    ChunkWriter writer_;
    ChunkReader reader_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    std::vector<RtmpMessage> inbox_;
    uint64_t received_ = 0, acknowledged_ = 0;
    uint32_t window_ = 0;
    uint32_t streamId_ = 0;
    bool connected_ = false, haveStream_ = false, published_ = false, refused_ = false;
    std::string status_;  // the server's refusal, for the message
    std::vector<uint8_t> pong_;
    bool havePong_ = false;
};

}  // namespace flvtool

#endif
