// WebSocket: the handshake's accept value, the server's frame headers, and
// the reader of what clients send (byte vectors as a client puts them on
// the wire, masked).
#include "serve/net/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace flvtool;

namespace {

TEST(WebSocket, AcceptsTheKeyOfTheRfc) {
    // RFC 6455, 1.3.
    EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, FrameHeadersByLength) {
    struct Case {
        uint64_t length;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        uint8_t out[kWsMaxHeader];
        const size_t n = WebSocketHeader(out, kWsBinary, c.length);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.want) << c.length;
    }
}

// A client's frame: FIN, the opcode, the mask bit and the length, the key,
// the payload XORed with it.
std::vector<uint8_t> Masked(uint8_t first, const std::string& payload) {
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::vector<uint8_t> f = {first};
    if (payload.size() < 126) {
        f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    } else {
        f.push_back(0x80 | 126);
        f.push_back(static_cast<uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<uint8_t>(payload.size()));
    }
    f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<uint8_t>(payload[i]) ^ key[i % 4]);
    return f;
}

// Every event of `bytes`, read `step` bytes at a time (a frame may come in
// pieces).
std::vector<WebSocketReader::Event> Events(const std::vector<uint8_t>& bytes, size_t step,
                                           std::string* lastPing = nullptr) {
    WebSocketReader reader;
    std::vector<WebSocketReader::Event> events;
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = std::min(bytes.size(), at + step);
        while (at < end) {
            WebSocketReader::Event e;
            at += reader.Read(bytes.data() + at, end - at, e);
            if (e == WebSocketReader::Event::None) continue;
            events.push_back(e);
            if (e == WebSocketReader::Event::Ping && lastPing != nullptr) {
                lastPing->assign(reinterpret_cast<const char*>(reader.payload()),
                                 reader.payloadSize());
            }
            if (e == WebSocketReader::Event::Bad) return events;
        }
    }
    return events;
}

TEST(WebSocket, ReadsTextPingsAndCloseInAnyPieces) {
    using E = WebSocketReader::Event;
    std::vector<uint8_t> bytes = Masked(0x81, "hello");                           // text: ignored
    const std::vector<uint8_t> ping = Masked(0x89, "are you there");              // ping
    const std::vector<uint8_t> text = Masked(0x81, std::string(300, 'x'));        // 16-bit length
    const std::vector<uint8_t> close = Masked(0x88, std::string("\x0F\xA0", 2));  // 4000
    for (const auto* f : {&ping, &text, &close}) bytes.insert(bytes.end(), f->begin(), f->end());
    for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{1000}}) {
        std::string payload;
        EXPECT_EQ(Events(bytes, step, &payload), (std::vector<E>{E::Ping, E::Close})) << step;
        EXPECT_EQ(payload, "are you there") << step;
    }
    WebSocketReader reader;
    E e;
    reader.Read(close.data(), close.size(), e);
    EXPECT_EQ(e, E::Close);
    EXPECT_EQ(reader.closeCode(), 4000);
}

TEST(WebSocket, RefusesWhatAClientMayNotSend) {
    using E = WebSocketReader::Event;
    const std::vector<std::vector<uint8_t>> bad = {
        {0x89, 0x02, 'h', 'i'},                               // unmasked
        Masked(0x82, "data"),                                 // binary from the client
        Masked(0xC1, "x"),                                    // a reserved bit
        Masked(0x8B, ""),                                     // an unknown control opcode
        Masked(0x09, "x"),                                    // a fragmented ping
        Masked(0x89, std::string(126, 'p')),                  // a control frame over 125 bytes
        Masked(0x83, "x"),                                    // an unknown data opcode
        {0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4},  // a 64-bit length, top bit set
        Masked(0x80, "x"),                                    // a continuation of nothing
    };
    for (const auto& frame : bad) {
        EXPECT_EQ(Events(frame, 1000), std::vector<E>{E::Bad}) << int(frame[0]);
    }
}

// Fragments: text may come in pieces, pings between them; a continuation
// must continue something, and a new message cannot begin inside one.
TEST(WebSocket, FragmentedMessages) {
    using E = WebSocketReader::Event;
    auto frames = [](std::initializer_list<std::vector<uint8_t>> list) {
        std::vector<uint8_t> all;
        for (const auto& f : list) all.insert(all.end(), f.begin(), f.end());
        return all;
    };
    const auto good = frames({Masked(0x01, "he"), Masked(0x89, "p"), Masked(0x00, "l"),
                              Masked(0x80, "lo"), Masked(0x81, "again")});
    EXPECT_EQ(Events(good, 1000), std::vector<E>{E::Ping});
    EXPECT_EQ(Events(good, 1), std::vector<E>{E::Ping});
    EXPECT_EQ(Events(frames({Masked(0x01, "he"), Masked(0x81, "new")}), 1000),
              std::vector<E>{E::Bad});
    EXPECT_EQ(Events(frames({Masked(0x81, "done"), Masked(0x80, "more")}), 1000),
              std::vector<E>{E::Bad});
}

TEST(WebSocket, CloseAnswers) {
    const struct {
        uint16_t code, answer;
    } cases[] = {
        {1005, 1000}, {1000, 1000}, {1001, 1001}, {1003, 1003}, {1007, 1007},  {1011, 1011},
        {3000, 3000}, {4999, 4999}, {0, 1002},    {999, 1002},  {1004, 1002},  {1006, 1002},
        {1015, 1002}, {1016, 1002}, {2999, 1002}, {5000, 1002}, {65535, 1002},
    };
    for (const auto& c : cases) EXPECT_EQ(WebSocketCloseAnswer(c.code), c.answer) << c.code;
    WebSocketReader reader;
    WebSocketReader::Event e;
    const std::vector<uint8_t> half = Masked(0x88, std::string("\x03", 1));
    reader.Read(half.data(), half.size(), e);
    EXPECT_EQ(e, WebSocketReader::Event::Close);
    EXPECT_EQ(WebSocketCloseAnswer(reader.closeCode()), 1002);
}

}  // namespace
