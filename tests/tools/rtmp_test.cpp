// The RTMP pieces that have bitten publishers: the extended timestamp in
// every continuation chunk, chunk-stream header compression on the way in,
// a chunk size that changes in the middle of a read, URLs and their keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp/amf0_reader.h"
#include "rtmp/rtmp_chunk.h"
#include "rtmp/rtmp_url.h"

namespace flvtool {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

TEST(RtmpChunkWriter, SplitsAtTheChunkSizeWithFormat3Continuations) {
    ChunkWriter w;
    w.SetChunkSize(4);
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> out;
    w.Write(7, kRtmpVideo, 0x123456, 1, payload.data(), payload.size(), out);
    EXPECT_EQ(out, Bytes({0x07, 0x12, 0x34, 0x56,  // fmt 0, csid 7; timestamp
                          0x00, 0x00, 0x06, 0x09,  // length; type
                          0x01, 0x00, 0x00, 0x00,  // stream id, little-endian
                          1, 2, 3, 4,              //
                          0xC7, 5, 6}));           // fmt 3 continuation
}

TEST(RtmpChunkWriter, ExtendedTimestampInEveryChunk) {
    ChunkWriter w;
    w.SetChunkSize(2);
    const std::vector<uint8_t> payload = {1, 2, 3};
    std::vector<uint8_t> out;
    w.Write(6, kRtmpAudio, 0x01000000, 1, payload.data(), payload.size(), out);
    EXPECT_EQ(out, Bytes({0x06, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x03, 0x08,
                          0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // extended timestamp
                          1,    2,                                         //
                          0xC6, 0x01, 0x00, 0x00, 0x00, 3}));
    // What was written reads back, at any chunk size agreed on.
    ChunkReader r;
    std::vector<uint8_t> size = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0, 2};
    std::vector<RtmpMessage> got;
    std::string error;
    ASSERT_TRUE(r.Feed(size.data(), size.size(), got, error)) << error;
    ASSERT_TRUE(r.Feed(out.data(), out.size(), got, error)) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].timestamp, 0x01000000u);
    EXPECT_EQ(got[1].payload, payload);
}

TEST(RtmpChunkReader, HeaderCompressionAndAChunkSizeChangedMidRead) {
    // Set Chunk Size 5, then in the same read a 7-byte command in two
    // chunks, then a format-2 message (same length and type, delta 10)
    // and a format-3 one (same delta again), fed one byte at a time.
    const std::vector<uint8_t> in = {
        0x02, 0, 0, 0,   0, 0, 4,    0x01, 0, 0,    0, 0, 0, 0, 0, 5,     // Set Chunk Size 5
        0x03, 0, 0, 100, 0, 0, 7,    0x14, 1, 0,    0, 0, 1, 2, 3, 4, 5,  // fmt 0, t=100
        0xC3, 6, 7,                                                       // continuation
        0x83, 0, 0, 10,  1, 2, 3,    4,    5, 0xC3, 6, 7,                 // fmt 2: t=110
        0xC3, 1, 2, 3,   4, 5, 0xC3, 6,    7,                             // fmt 3: t=120
    };
    ChunkReader r;
    std::vector<RtmpMessage> got;
    std::string error;
    for (uint8_t b : in) ASSERT_TRUE(r.Feed(&b, 1, got, error)) << error;
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(got[i].type, kRtmpCommand);
        EXPECT_EQ(got[i].streamId, 1u);
        EXPECT_EQ(got[i].payload, Bytes({1, 2, 3, 4, 5, 6, 7}));
    }
    EXPECT_EQ(got[1].timestamp, 100u);
    EXPECT_EQ(got[2].timestamp, 110u);
    EXPECT_EQ(got[3].timestamp, 120u);
}

TEST(RtmpChunkReader, ExtendedTimestampOnContinuationsEitherWay) {
    // A 6-byte message at t=0x1000000 in chunks of 3: its continuation
    // repeats the extended timestamp (FFmpeg, librtmp) or does not (then
    // the four bytes after the header tell, so something must follow);
    // the last one's continuation begins like a timestamp that is not
    // the message's, and is payload.
    const std::vector<uint8_t> size = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0, 3};
    const std::vector<uint8_t> repeated = {0x04, 0xFF, 0xFF, 0xFF, 0, 0, 6, 0x09, 1,
                                           0,    0,    0,    0x01, 0, 0, 0, 1,    2,
                                           3,    0xC4, 0x01, 0,    0, 0, 4, 5,    6};
    const std::vector<uint8_t> bare = {0x04, 0xFF, 0xFF, 0xFF, 0, 0, 6, 0x09, 1, 0, 0, 0, 0x01, 0,
                                       0, 0, 1, 2, 3, 0xC4, 4, 5, 6,
                                       // what follows: a message of one audio byte
                                       0x05, 0, 0, 0, 0, 0, 1, 0x08, 1, 0, 0, 0, 7};
    const std::vector<uint8_t> lookalike = {0x04, 0xFF, 0xFF, 0xFF, 0, 0, 6, 0x09, 1,
                                            0,    0,    0,    0x01, 0, 0, 0, 1,    2,
                                            3,    0xC4, 0x01, 0,    0, 1};  // payload 01 00 00 01,
                                                                            // not the timestamp
    for (const auto* in : {&repeated, &bare}) {
        ChunkReader r;
        std::vector<RtmpMessage> got;
        std::string error;
        ASSERT_TRUE(r.Feed(size.data(), size.size(), got, error)) << error;
        ASSERT_TRUE(r.Feed(in->data(), in->size(), got, error)) << error;
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[1].timestamp, 0x01000000u);
        EXPECT_EQ(got[1].payload, Bytes({1, 2, 3, 4, 5, 6}));
    }
    ChunkReader r;
    std::vector<RtmpMessage> got;
    std::string error;
    ASSERT_TRUE(r.Feed(size.data(), size.size(), got, error)) << error;
    ASSERT_TRUE(r.Feed(lookalike.data(), lookalike.size(), got, error)) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].payload, Bytes({1, 2, 3, 1, 0, 0}));
}

TEST(RtmpChunkReader, AMessageHeaderMidMessageStartsANewOne) {
    // A 10-byte message cut off after 5 bytes by a format-1 header of a
    // 3-byte one: the new message is read, the old one dropped (it once
    // grew without end, its length now below what it held).
    const std::vector<uint8_t> in = {
        0x02, 0, 0, 0, 0, 0, 4,  0x01, 0, 0, 0, 0, 0, 0, 0, 5,     // Set Chunk Size 5
        0x03, 0, 0, 0, 0, 0, 10, 0x14, 1, 0, 0, 0, 1, 2, 3, 4, 5,  // 5 of 10 bytes
        0x43, 0, 0, 1, 0, 0, 3,  0x14, 7, 8, 9,                    // fmt 1: 3 bytes
        0xC3, 1, 2, 3,                                             // fmt 3: another
    };
    ChunkReader r;
    std::vector<RtmpMessage> got;
    std::string error;
    ASSERT_TRUE(r.Feed(in.data(), in.size(), got, error)) << error;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].payload, Bytes({7, 8, 9}));
    EXPECT_EQ(got[1].timestamp, 1u);
    EXPECT_EQ(got[2].payload, Bytes({1, 2, 3}));
    EXPECT_EQ(got[2].timestamp, 2u);
}

TEST(RtmpChunkReader, UnfinishedMessagesHoldTwiceTheLongestAtMost) {
    // Longest message 100 bytes, chunks of 60: three messages begun on
    // three chunk streams hold 180 bytes; a fourth would hold 240.
    ChunkReader r(100);
    std::vector<RtmpMessage> got;
    std::string error;
    const std::vector<uint8_t> size = {0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0, 60};
    ASSERT_TRUE(r.Feed(size.data(), size.size(), got, error)) << error;
    for (int csid = 3; csid <= 6; ++csid) {
        std::vector<uint8_t> chunk = {
            static_cast<uint8_t>(csid), 0, 0, 0, 0, 0, 100, 0x14, 1, 0, 0, 0};
        chunk.resize(chunk.size() + 60, 0x55);
        const bool ok = r.Feed(chunk.data(), chunk.size(), got, error);
        EXPECT_EQ(ok, csid < 6) << csid << " " << error;
    }
    EXPECT_EQ(got.size(), 1u);
}

TEST(RtmpChunkReader, RefusesWhatNoServerMaySend) {
    const std::vector<std::vector<uint8_t>> bad = {
        Bytes({0x83, 0, 0, 1}),                                         // fmt 2 first on a stream
        Bytes({0x03, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0x14, 0, 0, 0, 0}),     // an 8 MiB message
        Bytes({0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}),  // chunk size 0
    };
    for (const auto& in : bad) {
        ChunkReader r;
        std::vector<RtmpMessage> got;
        std::string error;
        EXPECT_FALSE(r.Feed(in.data(), in.size(), got, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Amf0Reader, OnStatusAndCreateStreamResult) {
    // onStatus 0 null {level: "error", code: "NetStream.Publish.BadName"}
    const std::vector<uint8_t> status = {
        0x02, 0, 8,    'o',  'n', 'S', 't', 'a',  't', 'u', 's', 0x00, 0,   0,   0,   0,   0,   0,
        0,    0, 0x05, 0x03, 0,   5,   'l', 'e',  'v', 'e', 'l', 0x02, 0,   5,   'e', 'r', 'r', 'o',
        'r',  0, 4,    'c',  'o', 'd', 'e', 0x02, 0,   4,   'B', 'a',  'd', '!', 0,   0,   0x09};
    std::vector<Amf0Value> v;
    ASSERT_TRUE(ReadAmf0Values(status.data(), status.size(), v));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].string, "onStatus");
    EXPECT_EQ(v[2].type, Amf0Value::Type::Null);
    EXPECT_EQ(v[3].Text("level"), "error");
    EXPECT_EQ(v[3].Text("code"), "Bad!");
    EXPECT_EQ(v[3].Text("missing"), "");
    // Cut anywhere but between two values, it is refused rather than
    // read past its end.
    for (size_t n = 1; n < status.size(); ++n) {
        std::vector<Amf0Value> part;
        const bool boundary = n == 11 || n == 20 || n == 21;
        EXPECT_EQ(ReadAmf0Values(status.data(), n, part), boundary) << n;
    }
    // Deeper than 16 objects: refused.
    std::vector<uint8_t> deep;
    for (int i = 0; i < 20; ++i) deep.insert(deep.end(), {0x03, 0, 1, 'a'});
    std::vector<Amf0Value> d;
    EXPECT_FALSE(ReadAmf0Values(deep.data(), deep.size(), d));
}

TEST(RtmpUrl, PartsAndTheHiddenKey) {
    struct Row {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* app;
        const char* name;
        const char* tcUrl;
    };
    const Row rows[] = {
        {"rtmp://example.com/live/key", true, "example.com", "1935", "live", "key",
         "rtmp://example.com:1935/live"},
        {"rtmp://127.0.0.1:19350/live/a/b?token=1", true, "127.0.0.1", "19350", "live",
         "a/b?token=1", "rtmp://127.0.0.1:19350/live"},
        {"rtmp://[::1]:1936/app/s", true, "::1", "1936", "app", "s", "rtmp://[::1]:1936/app"},
        {"rtmp://host/live", false, "", "", "", "", ""},
        {"rtmp://host/live/", false, "", "", "", "", ""},
        {"rtmp://host:0/live/k", false, "", "", "", "", ""},
        {"rtmp://host:99999/live/k", false, "", "", "", "", ""},
        {"rtmps://live-api-s.facebook.com/rtmp/KEY", true, "live-api-s.facebook.com", "443", "rtmp",
         "KEY", "rtmps://live-api-s.facebook.com:443/rtmp"},
        {"rtmps://127.0.0.1:1936/live/s", true, "127.0.0.1", "1936", "live", "s",
         "rtmps://127.0.0.1:1936/live"},
        {"rtmps://host/live", false, "", "", "", "", ""},
        {"http://host/live/k", false, "", "", "", "", ""},
    };
    for (const Row& row : rows) {
        RtmpTarget t;
        std::string error;
        EXPECT_EQ(ParseRtmpUrl(row.url, t, error), row.ok) << row.url;
        if (!row.ok) {
            // The message never holds the key.
            EXPECT_EQ(error.find("/k"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(t.host, row.host);
        EXPECT_EQ(t.port, row.port);
        EXPECT_EQ(t.app, row.app);
        EXPECT_EQ(t.name, row.name);
        EXPECT_EQ(t.tcUrl, row.tcUrl);
        EXPECT_EQ(t.shown, std::string(row.tcUrl) + "/***");
        EXPECT_EQ(t.tls, std::string(row.url).rfind("rtmps:", 0) == 0) << row.url;
    }
}

}  // namespace
}  // namespace flvtool
