/*
 * Turns the bytes a server sends into the bytes to send back and an HTTP-FLV copy of the stream,
 * without touching a socket itself. Received first gathers the handshake, then feeds the rest to
 * the chunk reader and gives each finished message to Message, which answers control messages,
 * passes commands to Command and writes media as FLV tags. state_ moves from Handshake to Commands
 * to Playing, and media that comes before Playing is dropped. The caller sends Hello's bytes
 * first, then passes in what it reads, in order.
 */
#include "rtmp_player.h"

#include <cstring>
#include <utility>

#include "rtmp/amf0_reader.h"

namespace livebench {
namespace {

// 4 bytes of time, 4 of zeros and 1528 of filler. S0, S1 and S2 together are 1 + 2 * 1536 = 3073
// bytes.
constexpr size_t kHandshakePart = 1536;  // C1, S1, S2, C2
// Message stream 0 belongs to the connection itself, so it can stand for "no stream given".
constexpr uint32_t kStreamIdUnset = 0;
constexpr uint8_t kCsidControl = 2, kCsidCommand = 3, kCsidPlay = 8;
constexpr uint16_t kPingRequest = 6, kPingResponse = 7;
// The chunk size this player sends with: its commands fit one chunk.
constexpr uint32_t kChunkSize = 4096;

// The three writers keep just the low bytes of v, high byte first, each building on the narrower
// one: Be32 of 4096 gives 00 00 10 00.
void Be16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void Be24(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    Be16(out, v);
}
void Be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    Be24(out, v);
}

// AMF0, as much of it as a player's commands take.
void AmfString(std::vector<uint8_t>& out, const std::string& s) {
    // The length after the marker has 16 bits, so s may hold at most 65535 bytes.
    out.push_back(0x02);
    Be16(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}
void AmfNumber(std::vector<uint8_t>& out, double d) {
    out.push_back(0x00);
    uint64_t bits;
    // The double's bits are copied as they are and sent high half first: 1.0 becomes 3F F0 and six
    // zero bytes.
    std::memcpy(&bits, &d, sizeof bits);
    Be32(out, static_cast<uint32_t>(bits >> 32));
    Be32(out, static_cast<uint32_t>(bits));
}
void AmfNull(std::vector<uint8_t>& out) { out.push_back(0x05); }
void AmfObject(std::vector<uint8_t>& out,
               const std::vector<std::pair<std::string, std::string>>& properties) {
    out.push_back(0x03);
    for (const auto& [key, value] : properties) {
        // A key has a length but no type marker, unlike its value, so AmfString would not do for
        // it.
        Be16(out, static_cast<uint32_t>(key.size()));
        out.insert(out.end(), key.begin(), key.end());
        AmfString(out, value);
    }
    Be24(out, 9);  // an empty key and the object end marker
}

}  // namespace

RtmpPlayer::RtmpPlayer(std::string tcUrl, std::string app, std::string name)
    : tcUrl_(std::move(tcUrl)), app_(std::move(app)), name_(std::move(name)) {
    // The writer cuts at this size from the start, so the server must hear of it before any
    // command longer than RTMP's default chunk of 128 bytes.
    writer_.SetChunkSize(kChunkSize);
}

std::vector<uint8_t> RtmpPlayer::Hello() const {
    std::vector<uint8_t> hello(1 + kHandshakePart, 0);
    hello[0] = 3;  // the version; C1: time 0, zeros, then any bytes
    for (size_t i = 9; i < hello.size(); ++i) hello[i] = static_cast<uint8_t>(i * 131);
    return hello;
}

void RtmpPlayer::Send(uint8_t csid, uint8_t type, uint32_t streamId,
                      const std::vector<uint8_t>& payload, std::vector<uint8_t>& reply) const {
    writer_.Write(csid, type, 0, streamId, payload.data(), payload.size(), reply);
}

bool RtmpPlayer::Received(const uint8_t* p, size_t n, std::vector<uint8_t>& reply,
                          std::vector<uint8_t>& flv) {
    // Counts the handshake too, since acknowledgements report all bytes received on the
    // connection.
    received_ += n;
    if (state_ == State::Handshake) {
        // S0 S1 S2; then C2 (S1 again), and connect and createStream
        // without waiting for each answer.
        const size_t want = 1 + 2 * kHandshakePart - handshake_.size();
        // Takes no more than the handshake lacks: with 3000 bytes held, a read of 200 gives 73 to
        // the handshake and leaves 127 for the chunk reader.
        const size_t take = n < want ? n : want;
        handshake_.insert(handshake_.end(), p, p + take);
        p += take;
        n -= take;
        if (handshake_.size() < 1 + 2 * kHandshakePart) return true;
        reply.insert(reply.end(), handshake_.begin() + 1, handshake_.begin() + 1 + kHandshakePart);
        std::vector<uint8_t> size;
        Be32(size, kChunkSize);
        // Goes ahead of connect, so that the server already knows the new chunk size when connect
        // arrives.
        Send(kCsidControl, flvtool::kRtmpSetChunkSize, 0, size, reply);
        std::vector<uint8_t> connect;
        AmfString(connect, "connect");
        AmfNumber(connect, 1);
        AmfObject(connect, {{"app", app_}, {"flashVer", "LNX 9,0,124,2"}, {"tcUrl", tcUrl_}});
        Send(kCsidCommand, flvtool::kRtmpCommand, 0, connect, reply);
        std::vector<uint8_t> create;
        AmfString(create, "createStream");
        // Command recognises the answer to createStream by this number, so the two must change
        // together.
        AmfNumber(create, 2);
        AmfNull(create);
        Send(kCsidCommand, flvtool::kRtmpCommand, 0, create, reply);
        state_ = State::Commands;
        handshake_.clear();
        handshake_.shrink_to_fit();
    }
    if (n == 0) return true;
    messages_.clear();
    if (!reader_.Feed(p, n, messages_, error_)) return false;
    for (const flvtool::RtmpMessage& m : messages_) {
        // A refusal stops here, but tags written by earlier messages of the same read stay in flv.
        if (!Message(m, reply, flv)) return false;
    }
    // An acknowledgement once a window's worth has come since the last.
    if (received_ - acknowledged_ >= window_) {
        // Runs after the messages, so a window size that came in this read already applies. With a
        // window of 2500000 and reads of 1000000, the third read brings an acknowledgement of
        // 3000000, and the next is due at 5500000.
        acknowledged_ = received_;
        std::vector<uint8_t> ack;
        // The field has 32 bits and wraps after 4 GiB; the 64-bit counters behind the comparison
        // do not.
        Be32(ack, static_cast<uint32_t>(received_));
        Send(kCsidControl, flvtool::kRtmpAcknowledgement, 0, ack, reply);
    }
    return true;
}

bool RtmpPlayer::Message(const flvtool::RtmpMessage& m, std::vector<uint8_t>& reply,
                         std::vector<uint8_t>& flv) {
    const std::vector<uint8_t>& b = m.payload;
    switch (m.type) {
        case flvtool::kRtmpWindowAckSize:
            if (b.size() >= 4) {
                window_ = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
                if (window_ == 0) window_ = 1;
            }
            return true;
        case flvtool::kRtmpUserControl:
            if (b.size() >= 6 && (uint32_t{b[0]} << 8 | b[1]) == kPingRequest) {
                std::vector<uint8_t> pong;
                Be16(pong, kPingResponse);
                // The ping's four bytes of data go back unchanged, as the protocol wants.
                pong.insert(pong.end(), b.begin() + 2, b.begin() + 6);
                Send(kCsidControl, flvtool::kRtmpUserControl, 0, pong, reply);
            }
            return true;
        case flvtool::kRtmpCommand:
            return Command(m, reply);
        case flvtool::kRtmpAudio:
        case flvtool::kRtmpVideo:
        case flvtool::kRtmpData:
            break;
        default:
            return true;
    }
    // Control messages and commands have returned above in any state; only media depends on
    // Playing.
    if (state_ != State::Playing) return true;
    if (m.type == flvtool::kRtmpData) {
        // Only the metadata is a tag of the stream (|RtmpSampleAccess and
        // the like are RTMP's own).
        std::vector<flvtool::Amf0Value> v;
        if (!flvtool::ReadAmf0Values(b.data(), b.size(), v) || v.empty() ||
            v[0].string != "onMetaData")
            return true;
    }
    if (!headWritten_) {
        static const char kHead[] =
            "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n"
            "FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00";
        // Written just before the first tag, so flv stays empty until media flows. sizeof keeps
        // the zero bytes inside the literal, where strlen would stop, and the - 1 drops its
        // terminator.
        flv.insert(flv.end(), kHead, kHead + sizeof kHead - 1);
        headWritten_ = true;
    }
    // RTMP and FLV share the numbers for audio, video and data, so the type needs no mapping.
    flv.push_back(m.type);
    Be24(flv, static_cast<uint32_t>(b.size()));
    // The low 24 bits come first and the high byte after them: 0x01020304 is written 02 03 04 01.
    Be24(flv, m.timestamp & 0xFFFFFF);
    flv.push_back(static_cast<uint8_t>(m.timestamp >> 24));
    Be24(flv, 0);  // the stream id
    flv.insert(flv.end(), b.begin(), b.end());
    Be32(flv, static_cast<uint32_t>(11 + b.size()));
    return true;
}

bool RtmpPlayer::Command(const flvtool::RtmpMessage& m, std::vector<uint8_t>& reply) {
    std::vector<flvtool::Amf0Value> v;
    if (!flvtool::ReadAmf0Values(m.payload.data(), m.payload.size(), v) || v.size() < 2) {
        error_ = "a command that is not AMF0";
        return false;
    }
    const std::string& name = v[0].string;
    // connect's own _result carries 1 and falls through to the end; nothing waits for it.
    if (name == "_result" && v[1].number == 2) {
        // createStream's answer: its stream, played.
        uint32_t streamId = kStreamIdUnset;
        // The values are the name, the number, the command object and the stream, hence index 3. A
        // missing or non-numeric one leaves 0 and is refused below.
        if (v.size() >= 4 && v[3].type == flvtool::Amf0Value::Type::Number)
            streamId = static_cast<uint32_t>(v[3].number);
        if (streamId == kStreamIdUnset) {
            error_ = "createStream answered without a stream";
            return false;
        }
        std::vector<uint8_t> play;
        AmfString(play, "play");
        AmfNumber(play, 3);
        AmfNull(play);
        AmfString(play, name_);
        AmfNumber(play, -2000);  // live, as FFmpeg asks
        Send(kCsidPlay, flvtool::kRtmpCommand, streamId, play, reply);
        return true;
    }
    if (name == "_error") {
        error_ = "the server answered _error";
        return false;
    }
    if (name == "onStatus") {
        for (const flvtool::Amf0Value& value : v) {
            if (value.type != flvtool::Amf0Value::Type::Object) continue;
            const std::string code = value.Text("code");
            // Opens the way for media in Message, starting with the next message, even within the
            // same read.
            if (code == "NetStream.Play.Start") state_ = State::Playing;
            if (value.Text("level") == "error" || code == "NetStream.Play.StreamNotFound" ||
                code == "NetStream.Play.Stop" || code == "NetStream.Play.UnpublishNotify") {
                // A stream that stops or is unpublished ends the player as an error too, even
                // after it has played well.
                error_ = "onStatus " + code;
                return false;
            }
        }
    }
    return true;
}

}  // namespace livebench
