/*
 * Computes the handshake's accept value, writes headers for unmasked outgoing frames and parses
 * masked client frames incrementally. Read collects header bytes in head_ until Header can decode
 * them, counts the payload down in left_, and lets Ended turn the finished frame into an event.
 * All progress is kept in the reader, so a frame may be split between calls at any byte. Data
 * payloads are skipped; only control payloads are unmasked and stored.
 */
#include "serve/net/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace flvtool {

std::string WebSocketAccept(const std::string& key) {
    // The GUID every server appends (RFC 6455, 1.3).
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 20-byte digest encodes to 4 * 7 = 28 characters; the extra byte is for the terminating
    // NUL that EVP_EncodeBlock writes but does not count in n.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

// `out` needs room for 10 bytes, the longest header; the result is how many were used. A length of
// 300 gives 126, 1, 44 after the first byte, 4 bytes in all.
size_t WebSocketHeader(uint8_t* out, uint8_t opcode, uint64_t length) {
    out[0] = static_cast<uint8_t>(kWsFin | opcode);
    if (length < 126) {
        out[1] = static_cast<uint8_t>(length);  // payload length, no mask
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;  // a 16-bit length follows
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        return 4;
    }
    out[1] = 127;  // a 64-bit length follows
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    return 10;
}

// Returns the bytes consumed, which can be fewer than `size` when an event stops it; the caller
// passes the rest in again. Bad does not reset the reader, so parsing cannot resume after it.
size_t WebSocketReader::Read(const uint8_t* data, size_t size, Event& event) {
    event = Event::None;
    size_t i = 0;
    while (i < size) {
        if (!inPayload_) {
            head_[headSize_++] = data[i++];
            if (headSize_ < 2) continue;
            const uint8_t len7 = head_[1] & 0x7F;
            // Two fixed bytes, the extended length and the 4-byte mask: 6, 8 or 14 bytes. The mask
            // bit is checked before they are all in, so an unmasked frame is refused at its second
            // byte.
            const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
            if ((head_[1] & 0x80) == 0) {
                why_ = "an unmasked frame";
                event = Event::Bad;
                return i;
            }
            if (headSize_ < need) continue;
            event = Header();
            if (event != Event::None) return i;
            continue;
        }
        // The minimum is taken in 64 bits, since a frame's declared length may not fit in size_t.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size - i));
        if (opcode_ >= kWsClose) {
            for (size_t k = 0; k < n; ++k) {
                // at_ carries the mask position across calls: after 3 bytes in an earlier read,
                // the next one uses mask_[3]. Header has already refused control frames above
                // kWsMaxControl, which bounds the index.
                control_[controlSize_++] = data[i + k] ^ mask_[(at_ + k) % 4];
            }
        }
        i += n;
        at_ += n;
        left_ -= n;
        if (left_ == 0) {
            event = Ended();
            if (event != Event::None) return i;
        }
    }
    return i;
}

// Runs once the whole header is in head_. A text frame without FIN sets fragmented_, and a
// continuation with FIN clears it; control frames leave it as it was.
WebSocketReader::Event WebSocketReader::Header() {
    const uint8_t b0 = head_[0];
    const uint8_t len7 = head_[1] & 0x7F;
    size_t at = 2;
    uint64_t length = len7;
    if (len7 == 126) {
        length = uint64_t{head_[2]} << 8 | head_[3];
        at = 4;
    } else if (len7 == 127) {
        length = 0;
        for (size_t k = 0; k < 8; ++k) length = length << 8 | head_[2 + k];
        at = 10;
        if (length >> 63 != 0) {
            why_ = "a 64-bit length with its top bit set";
            return Event::Bad;
        }
    }
    std::copy(head_.begin() + static_cast<std::ptrdiff_t>(at),
              head_.begin() + static_cast<std::ptrdiff_t>(at + 4), mask_.begin());
    headSize_ = 0;
    opcode_ = b0 & 0x0F;
    if ((b0 & 0x70) != 0) {
        why_ = "reserved bits set (no extension was agreed)";
        return Event::Bad;
    }
    if (opcode_ >= kWsClose) {
        if (opcode_ != kWsClose && opcode_ != kWsPing && opcode_ != kWsPong) {
            why_ = "an unknown control frame";
            return Event::Bad;
        }
        if ((b0 & kWsFin) == 0 || length > kWsMaxControl) {
            why_ = "a fragmented or oversized control frame";
            return Event::Bad;
        }
    } else if (opcode_ != kWsText && opcode_ != kWsContinuation) {
        why_ = opcode_ == kWsBinary ? "a binary frame from the client" : "an unknown frame";
        return Event::Bad;
    } else if (opcode_ == kWsContinuation && !fragmented_) {
        why_ = "a continuation frame with no message to continue";
        return Event::Bad;
    } else if (opcode_ == kWsText && fragmented_) {
        why_ = "a new message inside a fragmented one";
        return Event::Bad;
    } else {
        // Control frames may come between the fragments of a message.
        fragmented_ = (b0 & kWsFin) == 0;
    }
    left_ = length;
    at_ = 0;
    controlSize_ = 0;
    inPayload_ = true;
    // An empty frame ends here, or Read would report an empty ping only when another byte arrived.
    return left_ == 0 ? Ended() : Event::None;
}

uint16_t WebSocketCloseAnswer(uint16_t code) {
    if (code == 1005) return 1000;  // none given
    const bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                         (code >= 3000 && code <= 4999);
    // Codes such as 1004, 1006 and 1015, and the 0 that Ended sets for a one-byte payload, are
    // answered with 1002, protocol error.
    return allowed ? code : 1002;
}

// Pongs and data frames yield None, so Read carries on with the next frame in the same buffer.
WebSocketReader::Event WebSocketReader::Ended() {
    inPayload_ = false;
    if (opcode_ == kWsPing) return Event::Ping;
    if (opcode_ == kWsClose) {
        // The status code, big-endian; none given is 1005.
        closeCode_ = 1005;
        // Payload bytes 0x03 0xE8 give 1000; any reason text after them is ignored.
        if (controlSize_ >= 2) closeCode_ = static_cast<uint16_t>(control_[0] << 8 | control_[1]);
        if (controlSize_ == 1) closeCode_ = 0;  // a code cut in half: answered as a protocol error
        return Event::Close;
    }
    return Event::None;
}

}  // namespace flvtool
