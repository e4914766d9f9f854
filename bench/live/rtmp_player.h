// The player's side of RTMP play, for the load client, as a state machine
// over bytes (the caller owns the socket): the simple handshake, connect
// and createStream sent together, play once createStream is answered,
// acknowledgements as the server's window asks and pongs to its pings.
// What the server sends of the stream comes out as the HTTP-FLV response
// carrying the same tags would (a response head, the FLV file header, each
// message as a tag with its PreviousTagSize), so that one StreamCheck
// judges HTTP viewers and players alike.
#ifndef FLVPACK_BENCH_LIVE_RTMP_PLAYER_H
#define FLVPACK_BENCH_LIVE_RTMP_PLAYER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/rtmp_chunk.h"

namespace livebench {

class RtmpPlayer {
public:
    // rtmp://HOST:PORT/APP/NAME: the app and the stream's name.
    RtmpPlayer(std::string tcUrl, std::string app, std::string name);

    // C0 and C1, the first bytes to send.
    std::vector<uint8_t> Hello() const;
    // Bytes that came: what to send back goes to `reply`, the stream's
    // bytes (as HTTP-FLV) to `flv`, both appended. False when the server
    // broke the protocol or refused the play (error() says which).
    bool Received(const uint8_t* p, size_t n, std::vector<uint8_t>& reply,
                  std::vector<uint8_t>& flv);
    const std::string& error() const { return error_; }

private:
    bool Message(const flvtool::RtmpMessage& m, std::vector<uint8_t>& reply,
                 std::vector<uint8_t>& flv);
    bool Command(const flvtool::RtmpMessage& m, std::vector<uint8_t>& reply);
    void Send(uint8_t csid, uint8_t type, uint32_t streamId, const std::vector<uint8_t>& payload,
              std::vector<uint8_t>& reply) const;

    std::string tcUrl_, app_, name_, error_;
    enum class State { Handshake, Commands, Playing } state_ = State::Handshake;
    std::vector<uint8_t> handshake_;  // S0 S1 S2 as they come
    flvtool::ChunkReader reader_;
    flvtool::ChunkWriter writer_;
    std::vector<flvtool::RtmpMessage> messages_;
    uint64_t received_ = 0, acknowledged_ = 0;
    uint32_t window_ = 2500000;
    bool headWritten_ = false;
};

}  // namespace livebench

#endif
