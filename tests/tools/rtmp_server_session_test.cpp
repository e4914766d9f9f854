// The server's side of an RTMP publication, driven as a publisher drives
// it: the answers a client waits for, what reaches the handler, refusals,
// aggregates, and the same whether the bytes come at once or one by one.
#include "rtmp/rtmp_server_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rtmp/amf0_reader.h"
#include "rtmp/rtmp_chunk.h"
#include "rtmp/rtmp_handshake.h"

using namespace flvtool;

namespace {

// AMF0 by hand: what a publisher's commands hold.
void Str(std::vector<uint8_t>& v, const std::string& s) {
    // A string is the type marker 2, a 16-bit big-endian length, then the bytes with no
    // terminator. The length field limits this helper to 65535 bytes.
    v.push_back(2);
    v.push_back(static_cast<uint8_t>(s.size() >> 8));
    v.push_back(static_cast<uint8_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
}
// The marker 0, then the double's eight bytes, highest first. The bits are copied into an integer
// and shifted out from the top, so the byte order of the machine does not matter: 1.0 is
// 0x3FF0000000000000 and goes out as 3F F0 and six zeros.
void Num(std::vector<uint8_t>& v, double d) {
    v.push_back(0);
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int s = 56; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(bits >> s));
}
// Keys carry a length but no type marker, unlike the values, which go through Str and so can only
// be strings. The closing 0, 0, 9 is an empty key followed by the object-end marker.
void Obj(std::vector<uint8_t>& v, const std::vector<std::pair<std::string, std::string>>& props) {
    v.push_back(3);
    for (const auto& [k, val] : props) {
        v.push_back(static_cast<uint8_t>(k.size() >> 8));
        v.push_back(static_cast<uint8_t>(k.size()));
        v.insert(v.end(), k.begin(), k.end());
        Str(v, val);
    }
    v.insert(v.end(), {0, 0, 9});
}

// Keeps what the session hands over so that a test can compare it afterwards. OnMedia fills media
// and bodies together, so one index means the same message in both; OnMetadata keeps only the
// latest set of values.
struct Recorder : RtmpPublishHandler {
    std::string app, name, query;
    bool refuse = false;
    std::vector<std::pair<uint8_t, uint32_t>> media;  // type, time
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<Amf0Value> metadata;
    int unpublished = 0;
    PublishDecision OnPublish(const std::string& a, const std::string& n,
                              const std::string& q) override {
        app = a, name = n, query = q;
        PublishDecision d;
        // The answer is fixed by refuse before the session is fed. The code and description are
        // filled in for a refusal only, and RefusedWithTheHandlersStatus looks for that code in
        // what the client is sent.
        d.accepted = !refuse;
        if (refuse) {
            d.code = "NetStream.Publish.Unauthorized";
            d.description = "wrong key";
        }
        return d;
    }
    void OnMetadata(const std::vector<Amf0Value>& values) override { metadata = values; }
    void OnMedia(uint8_t type, uint32_t time, std::vector<uint8_t>& payload) override {
        media.emplace_back(type, time);
        bodies.push_back(payload);
    }
    void OnUnpublish() override { ++unpublished; }
};

// What a publisher sends, in order: handshake, connect, createStream,
// publish, metadata, a video frame, an aggregate of two audio frames,
// `more` video, FCUnpublish.
std::vector<uint8_t> Publication(const std::string& stream, const std::vector<uint8_t>& more = {}) {
    // C0, C1 and C2 in one go, without waiting for the server. C1 is all zeros, version included,
    // so it asks for the simple handshake, and the zeros of C2 stand where a real client would
    // echo S1.
    std::vector<uint8_t> bytes(1 + 2 * kRtmpHandshakeSize, 0);
    bytes[0] = 3;
    // One writer for the whole script, since all of it belongs to one connection.
    ChunkWriter w;
    // The body is taken by value, so the caller can clear and refill its own buffer for the next
    // command. Each call appends to bytes, on chunk stream 3 at time 0.
    auto command = [&](uint32_t streamId, std::vector<uint8_t> amf) {
        w.Write(3, kRtmpCommand, 0, streamId, amf.data(), amf.size(), bytes);
    };
    std::vector<uint8_t> amf;
    // The slash after "live" is deliberate: the handler is expected to get the app name without
    // it.
    Str(amf, "connect"), Num(amf, 1), Obj(amf, {{"app", "live/"}, {"tcUrl", "rtmp://h/live"}});
    command(0, amf);
    amf.clear();
    // The 5 is an AMF0 null, filling the place of the command object. The transaction id 4 must
    // come back in the _result.
    Str(amf, "createStream"), Num(amf, 4), amf.push_back(5);
    command(0, amf);
    amf.clear();
    // Sent on message stream 1 before any answer has been read: the script is written in advance
    // and counts on createStream giving out 1, which the test checks.
    Str(amf, "publish"), Num(amf, 5), amf.push_back(5), Str(amf, stream), Str(amf, "live");
    command(1, amf);
    amf.clear();
    // Two names come before the object. The recorder must end up with one value, the object alone,
    // so both are to be taken off on the way.
    Str(amf, "@setDataFrame"), Str(amf, "onMetaData"), Obj(amf, {{"encoder", "test"}});
    w.Write(4, kRtmpData, 0, 1, amf.data(), amf.size(), bytes);
    const std::vector<uint8_t> frame(5000, 0x17);  // over one 128-byte chunk
    // 0x1000000 is one more than the 24-bit time field can hold, so the time goes out in the
    // extended field. With 128-byte chunks the 5000 bytes take 40 chunks, and the continuations
    // repeat that field too.
    w.Write(6, kRtmpVideo, 0x1000000, 1, frame.data(), frame.size(), bytes);  // extended time
    // Aggregate: two audio sub-messages at 100 and 123 (as FLV tags).
    std::vector<uint8_t> agg;
    for (uint32_t t : {100u, 123u}) {
        // An 11-byte tag header (type 8, size 2, time t, then zeros) and two bytes of audio. The
        // next line adds the back pointer, 13, which is 11 + 2.
        agg.insert(agg.end(), {8, 0, 0, 2, 0, 0, static_cast<uint8_t>(t), 0, 0, 0, 0, 0xAF, 1});
        agg.insert(agg.end(), {0, 0, 0, 13});
    }
    // The message's own time is 5000 while its tags say 100 and 123. The first tag is placed at
    // the message's time and the others keep their distance from it: 5000, then 5000 + (123 - 100)
    // = 5023.
    w.Write(7, 22, 5000, 1, agg.data(), agg.size(), bytes);
    if (!more.empty()) w.Write(6, kRtmpVideo, 6000, 1, more.data(), more.size(), bytes);
    amf.clear();
    Str(amf, "FCUnpublish"), Num(amf, 6), amf.push_back(5), Str(amf, stream);
    command(0, amf);
    return bytes;
}

// The server's messages after its handshake, as a client reads them.
std::vector<RtmpMessage> Answers(const std::vector<uint8_t>& out) {
    EXPECT_GE(out.size(), 1 + 2 * kRtmpHandshakeSize);
    // One reader takes all the output from the first message on, because the server changes its
    // chunk size on the way and later messages can only be split by the size then in force.
    // Callers therefore pass everything the session has written, not just the latest part.
    ChunkReader reader;
    std::vector<RtmpMessage> messages;
    std::string error;
    EXPECT_TRUE(reader.Feed(out.data() + 1 + 2 * kRtmpHandshakeSize,
                            out.size() - 1 - 2 * kRtmpHandshakeSize, messages, error))
        << error;
    return messages;
}

std::vector<Amf0Value> Values(const RtmpMessage& m) {
    // A body that does not parse is reported but does not stop the test, so callers check the size
    // before they index the result.
    std::vector<Amf0Value> v;
    EXPECT_TRUE(ReadAmf0Values(m.payload.data(), m.payload.size(), v));
    return v;
}

TEST(RtmpServerSession, APublicationAtOnceOrByteByByte) {
    const std::vector<uint8_t> in = Publication("cam?key=s3cret");
    // 700 divides neither the handshake nor the messages evenly, so its cuts fall inside both.
    for (const size_t step : {in.size(), size_t{1}, size_t{700}}) {
        SCOPED_TRACE(step);
        Recorder h;
        RtmpServerSession session(h);
        std::vector<uint8_t> out;
        std::string why;
        for (size_t at = 0; at < in.size(); at += step) {
            // The last piece may be shorter than step, hence the min. All pieces append to the
            // same out, which is read as a whole below.
            ASSERT_TRUE(session.Feed(&in[at], std::min(step, in.size() - at), out, why)) << why;
        }
        EXPECT_EQ(h.app, "live");
        EXPECT_EQ(h.name, "cam");
        EXPECT_EQ(h.query, "key=s3cret");
        ASSERT_EQ(h.metadata.size(), 1u);
        EXPECT_EQ(h.metadata[0].Text("encoder"), "test");
        // The aggregate, type 22, is not passed on as such: its two tags arrive as separate audio
        // messages, after the video frame as they were sent.
        const std::vector<std::pair<uint8_t, uint32_t>> media{{9, 0x1000000}, {8, 5000}, {8, 5023}};
        EXPECT_EQ(h.media, media);
        // Exactly the payload: neither the headers and repeated timestamps of the 40 chunks nor,
        // in the next check, the tag header of the aggregate is left in it.
        EXPECT_EQ(h.bodies[0].size(), 5000u);
        EXPECT_EQ(h.bodies[1], (std::vector<uint8_t>{0xAF, 1}));
        EXPECT_EQ(h.unpublished, 1);
        EXPECT_FALSE(session.publishing());

        // The answers: the window, peer bandwidth and chunk size, connect's
        // _result, createStream's stream id, Stream Begin, Publish.Start.
        const std::vector<RtmpMessage> a = Answers(out);
        std::vector<uint8_t> types;
        for (const RtmpMessage& m : a) types.push_back(m.type);
        // Positions matter below: a[3] answers connect, a[4] createStream, a[5] is Stream Begin
        // and a[6] Publish.Start. One more command follows it and is checked by type only. The
        // list is the same for each step, so cutting the input neither adds nor reorders answers.
        EXPECT_EQ(types, (std::vector<uint8_t>{5, 6, 1, 20, 20, 4, 20, 20}));
        std::vector<Amf0Value> v = Values(a[3]);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[0].string, "_result");
        // The transaction id of the connect, sent back so that the client can match the answer to
        // its command. createStream's 4 is checked the same way below.
        EXPECT_EQ(v[1].number, 1);
        EXPECT_EQ(v[3].Text("code"), "NetConnection.Connect.Success");
        v = Values(a[4]);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[1].number, 4);
        EXPECT_EQ(v[3].number, 1);  // the message stream id
        v = Values(a[6]);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[0].string, "onStatus");
        EXPECT_EQ(v[3].Text("code"), "NetStream.Publish.Start");
        // The status goes out on the message stream being published, not on stream 0 like the
        // connection's own commands.
        EXPECT_EQ(a[6].streamId, 1u);
    }
}

// Enhanced RTMP: connect's fourCcList (a strict array) is answered with
// those of its FourCCs the server carries ("*": all of them), in the
// _result's properties; a client that lists none is answered as before.
TEST(RtmpServerSession, ConnectsFourCcListAnswered) {
    struct Case {
        std::vector<std::string> offered;  // empty: no fourCcList at all
        std::vector<std::string> answered;
    };
    // The answer follows the server's order, not the client's: Opus, hvc1 comes back as hvc1,
    // Opus. vvc1 is left out because the server does not carry it.
    const std::vector<Case> cases = {
        {{"hvc1", "av01", "vp09", "vvc1"}, {"hvc1", "av01", "vp09"}},
        {{"Opus", "hvc1"}, {"hvc1", "Opus"}},
        {{"*"}, {"avc1", "hvc1", "av01", "vp09", "mp4a", ".mp3", "Opus"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered.empty() ? "none" : c.offered[0]);
        std::vector<uint8_t> bytes(1 + 2 * kRtmpHandshakeSize, 0);
        bytes[0] = 3;
        std::vector<uint8_t> amf;
        Str(amf, "connect"), Num(amf, 1);
        // The object is written by hand because Obj can only hold strings, and fourCcList is an
        // array.
        amf.push_back(3);
        for (const std::string key : {"app", "tcUrl"}) {
            amf.insert(amf.end(), {0, static_cast<uint8_t>(key.size())});
            amf.insert(amf.end(), key.begin(), key.end());
            Str(amf, key == "app" ? "live" : "rtmp://h/live");
        }
        if (!c.offered.empty()) {
            const std::string key = "fourCcList";
            amf.insert(amf.end(), {0, static_cast<uint8_t>(key.size())});
            amf.insert(amf.end(), key.begin(), key.end());
            // 0x0A marks a strict array, followed by a 32-bit big-endian count. Its elements are
            // bare values with no keys, so Str alone writes each one.
            amf.insert(amf.end(), {0x0A, 0, 0, 0, static_cast<uint8_t>(c.offered.size())});
            for (const std::string& f : c.offered) Str(amf, f);
        }
        amf.insert(amf.end(), {0, 0, 9});
        ChunkWriter w;
        w.Write(3, kRtmpCommand, 0, 0, amf.data(), amf.size(), bytes);
        Recorder h;
        RtmpServerSession session(h);
        std::vector<uint8_t> out;
        std::string why;
        ASSERT_TRUE(session.Feed(bytes.data(), bytes.size(), out, why)) << why;
        const std::vector<RtmpMessage> a = Answers(out);
        // Only connect was sent: window, peer bandwidth, chunk size and the _result.
        ASSERT_EQ(a.size(), 4u);
        const std::vector<Amf0Value> v = Values(a[3]);
        ASSERT_EQ(v.size(), 4u);
        EXPECT_EQ(v[2].Text("fmsVer"), "FMS/3,0,1,123");
        EXPECT_EQ(v[3].Text("code"), "NetConnection.Connect.Success");
        std::vector<std::string> answered;
        bool listed = false;
        for (const auto& [name, value] : v[2].properties) {
            if (name != "fourCcList") continue;
            listed = true;
            EXPECT_EQ(value.type, Amf0Value::Type::Array);
            // The reader keeps array elements in properties, like those of an object, so the
            // FourCC is the second of each pair.
            for (const auto& element : value.properties) answered.push_back(element.second.string);
        }
        // A client that sent no list must find no fourCcList property at all, which an empty
        // answered alone would not show.
        EXPECT_EQ(listed, !c.offered.empty());
        EXPECT_EQ(answered, c.answered);
    }
}

TEST(RtmpServerSession, RefusedWithTheHandlersStatus) {
    const std::vector<uint8_t> in = Publication("cam?key=wrong");
    Recorder h;
    h.refuse = true;
    RtmpServerSession session(h);
    std::vector<uint8_t> out;
    std::string why;
    // A refusal ends the session: Feed returns false even though the frames after the publish were
    // in the same read, and none of them reaches the handler.
    EXPECT_FALSE(session.Feed(in.data(), in.size(), out, why));
    EXPECT_NE(why.find("NetStream.Publish.Unauthorized"), std::string::npos) << why;
    EXPECT_TRUE(h.media.empty());
    const std::vector<RtmpMessage> a = Answers(out);
    ASSERT_FALSE(a.empty());
    // The error status is in out although Feed failed, and it is the last message. A caller that
    // dropped out on failure would leave the publisher without the reason.
    const std::vector<Amf0Value> v = Values(a.back());
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[3].Text("level"), "error");
    EXPECT_EQ(v[3].Text("code"), "NetStream.Publish.Unauthorized");
}

TEST(RtmpServerSession, NotRtmpAndBrokenFraming) {
    Recorder h;
    std::vector<uint8_t> out;
    std::string why;
    // As long as C0 and C1 together, so the refusal is for what the bytes are and not for their
    // number. The first one is 'G', 0x47, where version 3 is required.
    std::vector<uint8_t> http(1 + kRtmpHandshakeSize, 'x');
    std::memcpy(http.data(), "GET / HTTP/1.1\r\n", 16);
    RtmpServerSession notRtmp(h);
    EXPECT_FALSE(notRtmp.Feed(http.data(), http.size(), out, why));
    // Nothing may be answered to a client that does not speak RTMP. This is checked here because
    // the sessions below append to the same out.
    EXPECT_TRUE(out.empty());

    // After the handshake: more chunk streams than a publisher uses (a
    // table that would grow without bound).
    std::vector<uint8_t> many(1 + 2 * kRtmpHandshakeSize, 0);
    many[0] = 3;
    for (int csid = 3; csid < 200; ++csid) {
        // A first byte of 0 means format 0 with the chunk stream id in the next byte, plus 64, so
        // the loop opens streams 67 to 263. Each carries a complete one-byte video message: it is
        // the number of streams that is refused, not unfinished data.
        many.insert(many.end(),
                    {0, static_cast<uint8_t>(csid), 0, 0, 0, 0, 0, 1, 9, 1, 0, 0, 0, 0x17});
    }
    RtmpServerSession streams(h);
    EXPECT_FALSE(streams.Feed(many.data(), many.size(), out, why));
    EXPECT_NE(why.find("chunk streams"), std::string::npos) << why;

    // Before a publish is taken, no message longer than a command: a client
    // that announces 16 MiB frames first is closed, not buffered.
    std::vector<uint8_t> early(1 + 2 * kRtmpHandshakeSize, 0);
    early[0] = 3;
    // A format 0 header on chunk stream 6 that announces 0xFFFFFF bytes, with only one of them
    // sent. The refusal has to come from the length in the header, without waiting for the body.
    early.insert(early.end(), {0x06, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0, 0x17});
    RtmpServerSession unpublished(h);
    EXPECT_FALSE(unpublished.Feed(early.data(), early.size(), out, why));
    EXPECT_NE(why.find("16777215 bytes"), std::string::npos) << why;
}

// TCP cuts a publisher's bytes wherever it likes: the session must not
// depend on it. A frame longer than a command right after the publish, in
// the same read, is taken (the publish raised the limit before it was
// read); a broken chunk later ends the session after everything before it
// was handled, as it does when it comes in a read of its own.
TEST(RtmpServerSession, TheSameWhereverTheBytesAreCut) {
    const std::vector<uint8_t> big(100 * 1024, 0x27);
    std::vector<uint8_t> in = Publication("cam", big);
    // Format 2 brings only a time delta and takes length and type from the stream's previous
    // header. Chunk stream 9 has none, so the chunk cannot be read.
    in.insert(in.end(), {0x80 | 9, 0, 0, 0});  // a chunk stream begun by format 2
    // The cuts: none, inside C0 and C1, right after the handshake, between the broken chunk's
    // first byte and its three delta bytes, and in the middle of the big frame.
    for (const size_t cut :
         {in.size(), size_t{1}, size_t{1 + 2 * kRtmpHandshakeSize}, in.size() - 3, in.size() / 2}) {
        SCOPED_TRACE(cut);
        Recorder h;
        RtmpServerSession session(h);
        std::vector<uint8_t> out;
        std::string why;
        bool ok = session.Feed(in.data(), cut, out, why);
        // The rest is fed only if the first part went well and something is left; a session that
        // has failed gets no more bytes.
        if (ok && cut < in.size()) ok = session.Feed(in.data() + cut, in.size() - cut, out, why);
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find("begins without"), std::string::npos) << why;
        EXPECT_EQ(h.name, "cam");
        // Once, for the FCUnpublish. The error that follows must not report the end of the
        // publication a second time.
        EXPECT_EQ(h.unpublished, 1);
        // The frame, the aggregate's two and the big frame. The size is asserted before back() is
        // used.
        ASSERT_EQ(h.bodies.size(), 4u);
        EXPECT_EQ(h.bodies.back(), big);
        const std::vector<std::pair<uint8_t, uint32_t>> media{
            {9, 0x1000000}, {8, 5000}, {8, 5023}, {9, 6000}};
        EXPECT_EQ(h.media, media);
    }
}

}  // namespace

namespace {

// What a player (FFmpeg, an edge) sends: handshake, connect,
// createStream, getStreamLength, play NAME, a ping, deleteStream.
std::vector<uint8_t> Play(const std::string& stream) {
    std::vector<uint8_t> bytes(1 + 2 * kRtmpHandshakeSize, 0);
    bytes[0] = 3;
    ChunkWriter w;
    auto command = [&](uint32_t streamId, std::vector<uint8_t> amf) {
        w.Write(3, kRtmpCommand, 0, streamId, amf.data(), amf.size(), bytes);
    };
    std::vector<uint8_t> amf;
    Str(amf, "connect"), Num(amf, 1), Obj(amf, {{"app", "live"}, {"tcUrl", "rtmp://h/live"}});
    command(0, amf);
    amf.clear();
    Str(amf, "createStream"), Num(amf, 2), amf.push_back(5);
    command(0, amf);
    amf.clear();
    Str(amf, "getStreamLength"), Num(amf, 3), amf.push_back(5), Str(amf, stream);
    command(1, amf);
    amf.clear();
    Str(amf, "play"), Num(amf, 4), amf.push_back(5), Str(amf, stream), Num(amf, -1000);
    command(1, amf);
    // User control event 6, a ping request, with a four-byte value. The server answers with event
    // 7, seen below as "user control 7".
    const std::vector<uint8_t> ping = {0, 6, 0, 0, 0x12, 0x34};
    w.Write(2, kRtmpUserControl, 0, 0, ping.data(), ping.size(), bytes);
    amf.clear();
    // Names message stream 1 in its last argument but is itself sent on stream 0. Being last in
    // the script, it ends the play, which the handler sees as OnStopPlay.
    Str(amf, "deleteStream"), Num(amf, 5), amf.push_back(5), Num(amf, 1);
    command(0, amf);
    return bytes;
}

// Big-endian, and 0 for a payload shorter than four bytes. Each byte is widened to unsigned before
// the shift, as a byte of 0x80 or more shifted by 24 would not fit an int.
uint32_t ReadBe32ForTest(const std::vector<uint8_t>& p) {
    return p.size() < 4 ? 0
                        : uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The test sets decision before feeding, and OnPlay returns it as it is. A decision left at its
// defaults refuses: the refusal cases below set only the code.
struct Player : Recorder {
    PlayDecision decision;
    int stopped = 0;
    PlayDecision OnPlay(const std::string& a, const std::string& n, const std::string& q) override {
        app = a, name = n, query = q;
        return decision;
    }
    void OnStopPlay() override { ++stopped; }
};

// The commands and statuses a client reads: "name" or "name code".
std::vector<std::string> Said(const std::vector<RtmpMessage>& messages) {
    std::vector<std::string> said;
    for (const RtmpMessage& m : messages) {
        if (m.type == kRtmpSetChunkSize) {
            said.push_back("chunk size " + std::to_string(ReadBe32ForTest(m.payload)));
        } else if (m.type == kRtmpUserControl && m.payload.size() >= 2) {
            // The second byte is the low half of the 16-bit event type: 0 for Stream Begin, 7 for
            // a ping's answer. Types not handled here, such as the window and peer bandwidth,
            // leave no entry.
            said.push_back("user control " + std::to_string(m.payload[1]));
        } else if (m.type == kRtmpCommand || m.type == kRtmpData) {
            const std::vector<Amf0Value> v = Values(m);
            std::string s = v.empty() ? "?" : v[0].string;
            if (s == "onStatus" && v.size() > 3) s += " " + v[3].Text("code");
            // Only a number in fourth place is added, which tells the results apart: createStream
            // gives "_result 1", getStreamLength "_result 0", and connect, whose fourth value is
            // an object, plain "_result".
            if (s == "_result" && v.size() > 3 && v[3].type == Amf0Value::Type::Number) {
                s += " " + std::to_string(static_cast<int>(v[3].number));
            }
            said.push_back(s);
        }
    }
    return said;
}

}  // namespace

TEST(RtmpServerSession, PlayTakenOrRefused) {
    const std::vector<uint8_t> in = Play("cam?expires=9&token=ab");
    {
        SCOPED_TRACE("taken");
        Player h;
        h.decision.accepted = true;
        RtmpServerSession session(h);
        std::vector<uint8_t> out;
        std::string why;
        ASSERT_TRUE(session.Feed(in.data(), in.size(), out, why)) << why;
        EXPECT_EQ(h.app, "live");
        EXPECT_EQ(h.name, "cam");
        EXPECT_EQ(h.query, "expires=9&token=ab");
        // The play was both begun and ended within this one Feed, by the deleteStream at the end
        // of the script.
        EXPECT_EQ(h.stopped, 1);
        EXPECT_FALSE(session.playing());
        const std::vector<std::string> said = Said(Answers(out));
        // connect's answers, createStream's stream id, getStreamLength's 0,
        // then play's, then the pong.
        const std::vector<std::string> expected = {"chunk size 4096",
                                                   "_result",
                                                   "_result 1",
                                                   "_result 0",
                                                   "chunk size 60000",
                                                   "user control 0",
                                                   "onStatus NetStream.Play.Reset",
                                                   "onStatus NetStream.Play.Start",
                                                   "|RtmpSampleAccess",
                                                   "user control 7"};
        EXPECT_EQ(said, expected);
    }
    for (const char* code : {"NetStream.Play.StreamNotFound", "NetStream.Play.Failed"}) {
        SCOPED_TRACE(code);
        Player h;
        h.decision.code = code;
        RtmpServerSession session(h);
        std::vector<uint8_t> out;
        std::string why;
        // The failure is reported through the return value and why, while out still holds the
        // status for the client as its last message.
        EXPECT_FALSE(session.Feed(in.data(), in.size(), out, why));
        EXPECT_EQ(why, std::string("play refused: ") + code);
        const std::vector<std::string> said = Said(Answers(out));
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back(), std::string("onStatus ") + code);
    }
}

// A decision the handler gives later (a web backend asked): nothing that
// came after the play or the publish is taken meanwhile; then the answer,
// and what waited, as if the decision had come at once.
TEST(RtmpServerSession, ADecisionGivenLater) {
    const std::vector<uint8_t> in = Play("cam?token=x");
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "play allowed" : "play refused");
        Player h;
        h.decision.pending = true;
        RtmpServerSession session(h);
        std::vector<uint8_t> out;
        std::string why;
        // Waiting for a decision is no failure: Feed returns true and keeps the rest of the input.
        // The ping is held back as well, so the last answer so far is the one to getStreamLength.
        ASSERT_TRUE(session.Feed(in.data(), in.size(), out, why)) << why;
        EXPECT_TRUE(session.deciding());
        EXPECT_EQ(h.stopped, 0);  // its closeStream waits behind the play
        EXPECT_EQ(Said(Answers(out)).back(), "_result 0");
        PlayDecision later;
        later.accepted = allowed;
        // Set in both rounds, but it only shows when the play is refused; an allowed one is
        // answered with Play.Start.
        later.code = "NetStream.Play.Failed";
        std::vector<uint8_t> more;
        // Decided reports like Feed: false, with the reason in why, once the play is refused. When
        // it is allowed, the waiting ping and deleteStream are handled before it returns.
        EXPECT_EQ(session.Decided(later, more, why), allowed);
        EXPECT_FALSE(session.deciding());
        // Joined to the earlier output because Answers skips a handshake at the front and needs
        // the chunk size and headers that came before.
        out.insert(out.end(), more.begin(), more.end());
        const std::vector<std::string> said = Said(Answers(out));
        if (allowed) {
            EXPECT_EQ(h.stopped, 1);
            // Third from the end: |RtmpSampleAccess and the pong come after it.
            EXPECT_EQ(said[said.size() - 3], "onStatus NetStream.Play.Start");
            EXPECT_EQ(said.back(), "user control 7");
        } else {
            EXPECT_EQ(why, "play refused: NetStream.Play.Failed");
            EXPECT_EQ(said.back(), "onStatus NetStream.Play.Failed");
        }
    }
    {
        SCOPED_TRACE("publish");
        struct Later : Recorder {
            PublishDecision OnPublish(const std::string& a, const std::string& n,
                                      const std::string& q) override {
                app = a, name = n, query = q;
                PublishDecision d;
                // Leaves the publish open, so the metadata, the media and the FCUnpublish behind
                // it all have to wait for Decided.
                d.pending = true;
                return d;
            }
        } h;
        RtmpServerSession session(h);
        const std::vector<uint8_t> bytes = Publication("cam?key=k");
        std::vector<uint8_t> out;
        std::string why;
        ASSERT_TRUE(session.Feed(bytes.data(), bytes.size(), out, why)) << why;
        EXPECT_TRUE(session.deciding());
        EXPECT_TRUE(h.media.empty());
        PublishDecision later;
        later.accepted = true;
        // Here the answers are appended straight to out, so it can be read as one stream without
        // joining.
        ASSERT_TRUE(session.Decided(later, out, why)) << why;
        EXPECT_EQ(h.media.size(), 3u);  // the frame and the aggregate's two
        EXPECT_EQ(h.unpublished, 1);    // its FCUnpublish, last
        const std::vector<std::string> said = Said(Answers(out));
        // Searched for rather than taken from the end, since the FCUnpublish that waited is
        // handled in the same call and another command follows Publish.Start.
        EXPECT_NE(std::find(said.begin(), said.end(), "onStatus NetStream.Publish.Start"),
                  said.end());
    }
}
