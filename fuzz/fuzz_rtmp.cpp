// RTMP on arbitrary bytes, both ways. What a server sends, as the publisher
// reads it: the chunk-stream reader gives the same messages whether the
// bytes come at once or in two pieces, and the AMF0 reader takes any
// payload without a crash. What a publisher sends, as the server's session
// reads it (the handshake, then, after a well-formed handshake, the
// commands and media): the same events and the same verdict whether the
// bytes come at once or in two pieces.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "rtmp/amf0_reader.h"
#include "rtmp/rtmp_chunk.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_server_session.h"

using namespace flvtool;

namespace {

// Everything the session tells its handler, in order.
struct Events : RtmpPublishHandler {
    std::vector<std::vector<uint8_t>> log;
    PublishDecision OnPublish(const std::string& app, const std::string& name,
                              const std::string& query) override {
        log.push_back(std::vector<uint8_t>(app.begin(), app.end()));
        log.push_back(std::vector<uint8_t>(name.begin(), name.end()));
        log.push_back(std::vector<uint8_t>(query.begin(), query.end()));
        PublishDecision d;
        d.accepted = name.size() % 2 == 0;  // some taken, some refused
        return d;
    }
    void OnMetadata(const std::vector<Amf0Value>& values) override {
        log.push_back({static_cast<uint8_t>(values.size())});
    }
    void OnMedia(uint8_t type, uint32_t time, std::vector<uint8_t>& payload) override {
        FUZZ_CHECK(payload.size() <= RtmpServerSession::kMaxMessage);
        std::vector<uint8_t> e{type, static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 24)};
        e.insert(e.end(), payload.begin(), payload.end());
        log.push_back(e);
    }
    void OnUnpublish() override { log.push_back({}); }
};

// The server's session on `data`, fed at once or split at `split`.
void ServerSide(const std::vector<uint8_t>& data, size_t split) {
    Events whole, pieces;
    RtmpServerSession one(whole), two(pieces);
    std::vector<uint8_t> out;
    std::string why;
    const bool ok = one.Feed(data.data(), data.size(), out, why);
    split = std::min(split, data.size());
    bool ok2 = two.Feed(data.data(), split, out, why);
    if (ok2) ok2 = two.Feed(data.data() + split, data.size() - split, out, why);
    FUZZ_CHECK(ok == ok2);
    FUZZ_CHECK(whole.log == pieces.log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t split = data[0] % size;
    ++data;
    --size;
    std::vector<RtmpMessage> whole, pieces;
    std::string error;
    ChunkReader one, two;
    const bool ok = one.Feed(data, size, whole, error);
    bool ok2 = two.Feed(data, split < size ? split : size, pieces, error);
    if (ok2 && split < size) ok2 = two.Feed(data + split, size - split, pieces, error);
    FUZZ_CHECK(ok == ok2);
    if (ok) {
        FUZZ_CHECK(whole.size() == pieces.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            FUZZ_CHECK(whole[i].type == pieces[i].type);
            FUZZ_CHECK(whole[i].timestamp == pieces[i].timestamp);
            FUZZ_CHECK(whole[i].payload == pieces[i].payload);
            FUZZ_CHECK(whole[i].payload.size() <= ChunkReader::kMaxMessage);
        }
    }
    for (const RtmpMessage& m : whole) {
        std::vector<Amf0Value> values;
        ReadAmf0Values(m.payload.data(), m.payload.size(), values);
    }
    std::vector<Amf0Value> values;
    ReadAmf0Values(data, size, values);

    // The server's side: the bytes as the handshake, and after one.
    std::vector<uint8_t> bytes(data, data + size);
    ServerSide(bytes, split);
    std::vector<uint8_t> afterHandshake(1 + 2 * kRtmpHandshakeSize, 0);
    afterHandshake[0] = 3;
    afterHandshake.insert(afterHandshake.end(), data, data + size);
    ServerSide(afterHandshake, afterHandshake.size() - size + split);
    return 0;
}
