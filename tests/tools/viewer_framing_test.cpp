// A viewer's bytes in each protocol's framing: what a batch of tags becomes
// on the wire (golden bytes), what a client's bytes call for while it
// watches, and how the stream ends.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serve/framing/http_framing.h"
#include "serve/framing/rtmp_framing.h"
#include "serve/framing/websocket_framing.h"

namespace flvtool {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time and skips spaces between pairs, so literals joined without a space
// still parse: "0e" followed by "06" gives two bytes. A single character left at the end is
// ignored.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The left side is taken by value and added to, so that header and small can be used again in
// other cases.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A video tag with a body of `size` bytes (0, 7, 14, ...) at time 0.
Bytes VideoTag(size_t size) {
    // An FLV tag header of 11 bytes: type 9 for video, a 24-bit body size, three bytes of time
    // with a fourth for its top bits, and a stream id of 0.
    Bytes t = {9,
               static_cast<uint8_t>(size >> 16),
               static_cast<uint8_t>(size >> 8),
               static_cast<uint8_t>(size),
               0,
               0,
               0,
               0,
               0,
               0,
               0};
    for (size_t i = 0; i < size; ++i) t.push_back(static_cast<uint8_t>(i * 7));
    // The size of the whole tag follows it, header included: a body of 3 bytes gives 14, or 0e.
    // Only the two low bytes are filled in, so the body must stay below 65525 bytes.
    const size_t back = size + 11;
    t.insert(t.end(), {0, 0, static_cast<uint8_t>(back >> 8), static_cast<uint8_t>(back)});
    return t;
}

// The same tag as the viewer's own header says it: at `ms`.
Bytes At(Bytes tag, uint32_t ms) {
    // The low 24 bits come first and the top 8 after them: 0x1234567 is written as 23 45 67 01.
    tag[4] = static_cast<uint8_t>(ms >> 16);
    tag[5] = static_cast<uint8_t>(ms >> 8);
    tag[6] = static_cast<uint8_t>(ms);
    tag[7] = static_cast<uint8_t>(ms >> 24);
    return tag;
}

// Joins the spans of a finished batch into one run of bytes, so the tests compare what is sent and
// not how it is cut into spans.
Bytes Wire(ViewerFraming& f) {
    Bytes out;
    for (size_t i = 0; i < f.count(); ++i) {
        out.insert(out.end(), f.spans()[i].data, f.spans()[i].data + f.spans()[i].size);
    }
    return out;
}

// With header set, the bytes go out as they are; otherwise they are a whole tag, to be sent with
// ms as its time.
struct Item {
    Bytes bytes;
    bool header;
    uint32_t ms;
};

// One full round in the order a framing needs: Begin with the head, or null for none, then the
// items, then End, and only then the spans are read.
Bytes Batch(ViewerFraming& f, const std::string* head, const std::vector<Item>& items) {
    f.Begin(head);
    for (const Item& i : items) f.Add(i.bytes.data(), i.bytes.size(), i.header, i.ms);
    f.End();
    return Wire(f);
}

using Make = std::function<std::unique_ptr<ViewerFraming>()>;
// Factories rather than objects, since a framing keeps state from call to call, such as a pong
// waiting, and each case has to start with a new one.
const Make kUntilClose = [] { return std::make_unique<UntilCloseFraming>(); };
const Make kChunked = [] { return std::make_unique<ChunkedFraming>(); };
const Make kWebSocket = [] { return std::make_unique<WebSocketFraming>(); };
// The last argument is what the session still has to say at the end; Ending gives back these two
// bytes as they are.
const Make kRtmp = [] {
    return std::make_unique<RtmpFraming>(60000, ChunkReader(64 * 1024), Hex("aa bb"));
};

TEST(ViewerFraming, ABatchOnTheWire) {
    const std::string head = "HD";
    const Bytes header = Text("abc");  // a stream header, as it is
    const Bytes small = VideoTag(3), large = VideoTag(200);
    struct Case {
        std::string name;
        Make make;
        const std::string* head;
        std::vector<Item> items;
        Bytes wire;
    };
    // The lengths follow from the tags: small is 11 + 3 + 4 = 18 bytes, with the 3 of header 21,
    // or 15 in hex. Large is 215, or d7, and with small 233, or e9. WebSocket lengths over 125 are
    // written as 7e and two more bytes. RTMP sends the tag's body alone: its time, size and type
    // move to the chunk header, and the trailing size is left out.
    const std::vector<Case> cases = {
        {"until close: the head, the header, a tag at its time",
         kUntilClose,
         &head,
         {{header, true, 0}, {small, false, 5}},
         Text("HD") + header + At(small, 5)},
        {"until close: the extended timestamp",
         kUntilClose,
         nullptr,
         {{small, false, 0x1234567}},
         Hex("09 00 00 03 23 45 67 01 00 00 00 00 07 0e 00 00 00 0e")},
        {"chunked: one chunk of the batch's 21 bytes",
         kChunked,
         &head,
         {{header, true, 0}, {small, false, 5}},
         Text("HD") + Text("15\r\n") + header + At(small, 5) + Text("\r\n")},
        {"chunked: the head alone, no empty chunk", kChunked, &head, {}, Text("HD")},
        {"chunked: nothing at all", kChunked, nullptr, {}, {}},
        {"chunked: a size of two hex digits and more",
         kChunked,
         nullptr,
         {{large, false, 40}, {small, false, 41}},
         Text("e9\r\n") + At(large, 40) + At(small, 41) + Text("\r\n")},
        {"WebSocket: one binary frame",
         kWebSocket,
         &head,
         {{header, true, 0}, {small, false, 5}},
         Text("HD") + Hex("82 15") + header + At(small, 5)},
        {"WebSocket: a 16-bit length",
         kWebSocket,
         nullptr,
         {{large, false, 0}},
         Hex("82 7e 00 d7") + large},
        {"WebSocket: the head alone, no empty frame", kWebSocket, &head, {}, Text("HD")},
        {"RTMP: a tag's body as a message on stream 1",
         kRtmp,
         nullptr,
         {{small, false, 5}},
         Hex("06 00 00 05 00 00 03 09 01 00 00 00 00 07 0e")},
        {"RTMP: two tags, their own chunk headers",
         kRtmp,
         nullptr,
         {{small, false, 5}, {small, false, 6}},
         Hex("06 00 00 05 00 00 03 09 01 00 00 00 00 07 0e"
             "06 00 00 06 00 00 03 09 01 00 00 00 00 07 0e")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.make();
        EXPECT_EQ(Batch(*f, c.head, c.items), c.wire);
        // The next batch stands alone: nothing of this one is left in it.
        EXPECT_EQ(Batch(*f, nullptr, {}), Bytes());
    }
}

TEST(ViewerFraming, TheEndOfTheStream) {
    struct Case {
        std::string name;
        Make make;
        Bytes ending;
    };
    // The close frame carries its code high byte first: 03 e8 is 1000.
    const std::vector<Case> cases = {
        {"until close: the close says it", kUntilClose, {}},
        {"chunked: the last chunk", kChunked, Text("0\r\n\r\n")},
        {"WebSocket: a close frame, 1000", kWebSocket, Hex("88 02 03 e8")},
        {"RTMP: what the session left to tell", kRtmp, Hex("aa bb")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.make();
        const WireSpan end = f->Ending();
        // The span may be empty, as it is for until close, and then gives no bytes.
        EXPECT_EQ(Bytes(end.data, end.data + end.size), c.ending);
    }
}

TEST(ViewerFraming, WhatTheClientSends) {
    using Heard = ViewerFraming::Heard;
    struct Case {
        std::string name;
        Make make;
        Bytes sent;
        Heard heard;
        std::string why;  // its start
        Bytes next;       // the next batch, without tags: a pong waiting
        Bytes ending;     // for Finish
    };
    // A client's WebSocket frames are masked: 69 6b under the mask 01 02 03 04 is 68 69, which the
    // pong returns unmasked. In the same way 02 eb is 03 e9, the code 1001. In RTMP a ping is
    // control event 6 and its pong event 7 with the same four bytes. The deleteStream message is
    // 15 bytes long: 3 for the string's marker and length, 12 for the name.
    const std::vector<Case> cases = {
        {"HTTP: whatever comes is dropped",
         kChunked,
         Text("GET / HTTP/1.1\r\n"),
         Heard::Nothing,
         "",
         {},
         {}},
        {"WebSocket: a ping, answered between two frames",
         kWebSocket,
         Hex("89 82 01 02 03 04 69 6b"),
         Heard::Answer,
         "",
         Hex("8a 02 68 69"),
         {}},
        {"WebSocket: a close, answered with the client's code",
         kWebSocket,
         Hex("88 82 01 02 03 04 02 eb"),
         Heard::Finish,
         "closed by the client",
         {},
         Hex("88 02 03 e9")},
        {"WebSocket: an unmasked frame",
         kWebSocket,
         Hex("81 00"),
         Heard::Close,
         "WebSocket: ",
         {},
         {}},
        {"RTMP: a ping, answered with a pong",
         kRtmp,
         Hex("02 00 00 00 00 00 06 04 00 00 00 00 00 06 00 00 00 2a"),
         Heard::Answer,
         "",
         Hex("02 00 00 00 00 00 06 04 00 00 00 00 00 07 00 00 00 2a"),
         {}},
        {"RTMP: an acknowledgement, nothing to do",
         kRtmp,
         Hex("02 00 00 00 00 00 04 03 00 00 00 00 00 00 10 00"),
         Heard::Nothing,
         "",
         {},
         {}},
        {"RTMP: deleteStream ends the play",
         kRtmp,
         Hex("03 00 00 00 00 00 0f 14 00 00 00 00 02 00 0c") + Text("deleteStream"),
         Heard::Close,
         "closed by the player",
         {},
         {}},
        {"RTMP: a message over the limit",
         kRtmp,
         Hex("03 00 00 00 10 00 00 14 00 00 00 00"),
         Heard::Close,
         "RTMP: ",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = c.make();
        // Hear takes both by reference and moves them past what it has read, so a second call goes
        // on with the rest.
        const uint8_t* data = c.sent.data();
        size_t size = c.sent.size();
        std::string why;
        EXPECT_EQ(f->Hear(data, size, why), c.heard);
        // Tests only how the reason starts; an empty c.why matches any reason.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        // The pong is not sent by Hear: it waits, and a batch goes out for it even without tags,
        // after which nothing is waiting.
        if (c.heard == Heard::Answer) {
            EXPECT_TRUE(f->controlWaiting());
            EXPECT_EQ(f->Hear(data, size, why), Heard::Nothing);  // the rest taken
            EXPECT_EQ(Batch(*f, nullptr, {}), c.next);
            EXPECT_FALSE(f->controlWaiting());
        }
        // The answer to a close comes from Ending, as the last bytes of the connection, and not in
        // a batch.
        if (c.heard == Heard::Finish) {
            const WireSpan end = f->Ending();
            EXPECT_EQ(Bytes(end.data, end.data + end.size), c.ending);
        }
    }
}

// Two pings before the viewer writes: one pong waits, the newer.
TEST(ViewerFraming, ANewerPingTakesThePlaceOfOneNotAnswered) {
    for (const Make& make : {kWebSocket, kRtmp}) {
        auto f = make();
        // The factory does not tell its protocol, so the framing's type decides which pings to
        // send and which pong to expect.
        const bool ws = dynamic_cast<WebSocketFraming*>(f.get()) != nullptr;
        const Bytes pings = ws ? Hex("89 81 00 00 00 00 01 89 81 00 00 00 00 02")
                               : Hex("02 00 00 00 00 00 06 04 00 00 00 00 00 06 00 00 00 01"
                                     "02 00 00 00 00 00 06 04 00 00 00 00 00 06 00 00 00 02");
        const uint8_t* data = pings.data();
        size_t size = pings.size();
        std::string why;
        int answers = 0;
        // Each call stops after one ping, so two answers are counted before the data runs out. The
        // limit of 4 ends the loop even if Hear did not move on.
        for (int i = 0; i < 4 && f->Hear(data, size, why) == ViewerFraming::Heard::Answer; ++i) {
            ++answers;
        }
        EXPECT_EQ(answers, 2);
        // Only the second ping's payload, 02, is sent back; a pong for 01 as well would make the
        // batch longer.
        EXPECT_EQ(
            Batch(*f, nullptr, {}),
            ws ? Hex("8a 01 02") : Hex("02 00 00 00 00 00 06 04 00 00 00 00 00 07 00 00 00 02"));
    }
}

}  // namespace
}  // namespace flvtool
