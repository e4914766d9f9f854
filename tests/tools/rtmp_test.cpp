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
        {"rtmps://host/live/k", false, "", "", "", "", ""},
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
    }
}

}  // namespace
}  // namespace flvtool
