// A viewer's FLV stream over WebSocket: one binary frame per batch (the
// server's frames are not masked), the client's frames read while it
// watches: a ping is answered with a pong between two frames of the stream
// (a newer ping takes the place of one not answered yet), and a close ends
// the stream, answered with the client's own code.
#ifndef FLVPACK_TOOLS_SERVE_WEBSOCKET_FRAMING_H
#define FLVPACK_TOOLS_SERVE_WEBSOCKET_FRAMING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "serve/framing/http_framing.h"
#include "serve/net/websocket.h"

namespace flvtool {

class WebSocketFraming : public FlvFraming {
public:
    void Begin(const std::string* head) override;
    void End() override;
    bool controlWaiting() const override { return controlSize_ > 0; }
    Heard Hear(const uint8_t*& data, size_t& size, std::string& why) override;
    WireSpan Ending() override;

private:
    std::array<uint8_t, kWsMaxHeader> frameHead_{};
    WebSocketReader reader_;
    std::array<uint8_t, 2 + kWsMaxControl> control_{};  // the pong waiting
    size_t controlSize_ = 0;
    uint16_t closeCode_ = 1000;  // the close frame's status
    std::array<uint8_t, 4> close_{};
};

}  // namespace flvtool

#endif
