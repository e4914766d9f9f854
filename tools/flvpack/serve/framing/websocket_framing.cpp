/*
 * Wraps each batch of FLV tags in one binary WebSocket frame and acts on the client's frames.
 * Begin reserves the frame header's span and End fills it in once the body size is known. Hear
 * stores a pong in control_ for the next Begin, or the close code that Ending later sends, so
 * Ending belongs after the Hear that returned Finish if the client's code is to be answered.
 */
#include "serve/framing/websocket_framing.h"

#include <algorithm>

namespace flvtool {

void WebSocketFraming::Begin(const std::string* head) {
    Open(head, control_.data(), controlSize_, true);
    // Open has copied the pong, so control_ is free for the next ping while the copy is being
    // sent.
    controlSize_ = 0;
}

void WebSocketFraming::End() {
    // A batch may hold just the head or a pong; the reserved span would then be an empty one.
    if (bodySize_ == 0) {
        DropFramingSpan();
        return;
    }
    spans_[framingAt_] =
        WireSpan{frameHead_.data(), WebSocketHeader(frameHead_.data(), kWsBinary, bodySize_)};
}

ViewerFraming::Heard WebSocketFraming::Hear(const uint8_t*& data, size_t& size, std::string& why) {
    while (size > 0) {
        WebSocketReader::Event event;
        const size_t taken = reader_.Read(data, size, event);
        data += taken;
        size -= taken;
        switch (event) {
            case WebSocketReader::Event::None:
                break;
            case WebSocketReader::Event::Ping: {
                const size_t head =
                    WebSocketHeader(control_.data(), kWsPong, reader_.payloadSize());
                std::copy(reader_.payload(), reader_.payload() + reader_.payloadSize(),
                          control_.begin() + static_cast<std::ptrdiff_t>(head));
                controlSize_ = head + reader_.payloadSize();
                // Returns with the remaining bytes unread; data and size already stand past the
                // ping, so the next call goes on from there.
                return Heard::Answer;
            }
            case WebSocketReader::Event::Close:
                // Answered with the client's own code, after the frame
                // being written, and the connection ends.
                closeCode_ = WebSocketCloseAnswer(reader_.closeCode());
                why = "closed by the client";
                return Heard::Finish;
            case WebSocketReader::Event::Bad:
                why = std::string("WebSocket: ") + reader_.why();
                return Heard::Close;
        }
    }
    return Heard::Nothing;
}

WireSpan WebSocketFraming::Ending() {
    // A close frame with its status code.
    close_[0] = kWsFin | kWsClose;
    close_[1] = 2;
    // The code goes high byte first: 1000 is sent as 03 E8.
    close_[2] = static_cast<uint8_t>(closeCode_ >> 8);
    close_[3] = static_cast<uint8_t>(closeCode_);
    return WireSpan{close_.data(), close_.size()};
}

}  // namespace flvtool
