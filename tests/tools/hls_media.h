// FLV tags of a synthetic stream for the tests of serve's HLS: the stream
// header and the media tags as a live stream hands them on.
#ifndef FLVPACK_TESTS_TOOLS_HLS_MEDIA_H
#define FLVPACK_TESTS_TOOLS_HLS_MEDIA_H

#include <cstdint>
#include <memory>
#include <vector>

#include "avc_config.h"
#include "serve/stream/live_tag.h"

namespace flvtool {
namespace testing_hls {

// A whole tag: header, body, PreviousTagSize.
inline std::vector<uint8_t> Tag(uint8_t type, uint32_t ms, const std::vector<uint8_t>& body) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> t;
    t.reserve(11 + body.size() + 4);
    t.push_back(type);
    for (int shift : {16, 8, 0}) t.push_back(static_cast<uint8_t>(n >> shift));
    for (int shift : {16, 8, 0}) t.push_back(static_cast<uint8_t>(ms >> shift));
    t.push_back(static_cast<uint8_t>(ms >> 24));  // TimestampExtended
    for (int i = 0; i < 3; ++i) t.push_back(0);   // StreamID
    for (uint8_t b : body) t.push_back(b);
    const uint32_t p = n + 11;
    for (int shift : {24, 16, 8, 0}) t.push_back(static_cast<uint8_t>(p >> shift));
    return t;
}

// AAC-LC, 44.1 kHz, stereo.
inline const std::vector<uint8_t> kAsc = {0x12, 0x10};

// File header (video and audio), the AVC and the AAC sequence headers.
inline std::vector<uint8_t> Header(bool audio = true, const std::vector<uint8_t>& asc = kAsc) {
    std::vector<uint8_t> h = {'F', 'L', 'V', 1, static_cast<uint8_t>(audio ? 5 : 1), 0, 0, 0, 9,
                              0,   0,   0,   0};
    const std::vector<uint8_t> avc = Tag(9, 0, testing_avc::Config(4));
    h.insert(h.end(), avc.begin(), avc.end());
    if (audio) {
        std::vector<uint8_t> body = {0xAF, 0};
        body.insert(body.end(), asc.begin(), asc.end());
        const std::vector<uint8_t> aac = Tag(8, 0, body);
        h.insert(h.end(), aac.begin(), aac.end());
    }
    return h;
}

inline TagPtr Live(LiveTag::Kind kind, uint32_t ms, bool key, std::vector<uint8_t> bytes) {
    auto t = std::make_shared<LiveTag>();
    t->kind = kind;
    t->ms = ms;
    t->keyFrame = key;
    t->bytes = std::move(bytes);
    return t;
}

// A picture of `size` bytes of NAL units (one, with its 4-byte length).
inline TagPtr Video(uint32_t ms, bool key, int32_t compositionMs = 0, uint32_t size = 100) {
    const uint32_t c = static_cast<uint32_t>(compositionMs) & 0xFFFFFF;
    std::vector<uint8_t> body = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1,
                                 static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                 static_cast<uint8_t>(c)};
    const uint32_t nal = size - 4;
    for (int shift : {24, 16, 8, 0}) body.push_back(static_cast<uint8_t>(nal >> shift));
    body.push_back(key ? 0x65 : 0x41);
    body.resize(5 + size, 0xAB);
    return Live(LiveTag::Kind::Video, ms, key, Tag(9, ms, body));
}

inline TagPtr Audio(uint32_t ms) {
    std::vector<uint8_t> body = {0xAF, 1};
    body.resize(2 + 20, 0x21);
    return Live(LiveTag::Kind::Audio, ms, false, Tag(8, ms, body));
}

}  // namespace testing_hls
}  // namespace flvtool

#endif
