// WebSocket (RFC 6455) for FLV viewers, as flv.js and mpegts.js play it:
// the handshake's accept value, the server's frame header, and a reader of
// what a client sends back.
//
// The server's frames are binary, unmasked, one per batch of tags:
//   0x82 | length (7 bits; 126 + 16 bits; 127 + 64 bits) | FLV bytes
// A client's frames are masked (a 4-byte key XORed over the payload); it
// may send text (ignored), pings (answered with a pong of the same
// payload) and close (answered with a close, then the connection ends).
// Anything else ends the connection.
#ifndef FLVPACK_TOOLS_SERVE_WEBSOCKET_H
#define FLVPACK_TOOLS_SERVE_WEBSOCKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace flvtool {

constexpr uint8_t kWsContinuation = 0x0;
constexpr uint8_t kWsText = 0x1;
constexpr uint8_t kWsBinary = 0x2;
constexpr uint8_t kWsClose = 0x8;
constexpr uint8_t kWsPing = 0x9;
constexpr uint8_t kWsPong = 0xA;
constexpr uint8_t kWsFin = 0x80;
constexpr size_t kWsMaxHeader = 10;  // unmasked, 64-bit length
constexpr size_t kWsMaxControl = 125;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + GUID)).
std::string WebSocketAccept(const std::string& key);

// A final frame's header (FIN and `opcode`) for `length` payload bytes
// into `out`; its size.
size_t WebSocketHeader(uint8_t* out, uint8_t opcode, uint64_t length);

// The code a close is answered with (RFC 6455, 5.5.1 and 7.4): the
// client's own, 1000 when it gave none (1005), and 1002 (protocol error)
// for a code that no endpoint may send: below 1000, 1004-1006, 1015, the
// unassigned 1016-2999, 5000 and up.
uint16_t WebSocketCloseAnswer(uint16_t code);

class WebSocketReader {
public:
    enum class Event { None, Ping, Close, Bad };

    // Reads from `data`, `size` bytes, up to the first event: the bytes
    // taken. After Ping, payload() is its payload; after Close, the code
    // the client gave (1005: none); Bad: why().
    size_t Read(const uint8_t* data, size_t size, Event& event);
    const uint8_t* payload() const { return control_.data(); }
    size_t payloadSize() const { return controlSize_; }
    uint16_t closeCode() const { return closeCode_; }
    const char* why() const { return why_; }

private:
    Event Header();
    Event Ended();

    std::array<uint8_t, 14> head_{};  // the frame header being read
    size_t headSize_ = 0;
    bool inPayload_ = false;
    uint8_t opcode_ = 0;
    std::array<uint8_t, 4> mask_{};
    uint64_t left_ = 0, at_ = 0;
    std::array<uint8_t, kWsMaxControl> control_{};
    size_t controlSize_ = 0;
    uint16_t closeCode_ = 1005;
    bool fragmented_ = false;  // a text message whose last fragment is to come
    const char* why_ = "";
};

}  // namespace flvtool

#endif
