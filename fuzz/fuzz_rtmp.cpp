// What an RTMP server sends, as the publisher reads it, on arbitrary
// bytes: the chunk-stream reader gives the same messages whether the bytes
// come at once or in two pieces, and the AMF0 reader takes any payload
// without a crash.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "rtmp/amf0_reader.h"
#include "rtmp/rtmp_chunk.h"

using namespace flvtool;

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
    return 0;
}
