// Helpers shared by the unit tests.
#ifndef FLVPACK_TESTS_TEST_SUPPORT_H
#define FLVPACK_TESTS_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flvpack.h"

namespace flvtest {

using Bytes = std::vector<uint8_t>;

// "09 00 0F" -> {0x09, 0x00, 0x0F}; white space between bytes is optional.
Bytes Hex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A StreamInfo over the given parameter sets and audio header (empty: absent).
StreamInfo Describe(const Bytes& sps, const Bytes& pps, const Bytes& audioHeader,
                    uint8_t audioTagFlags, int32_t width, int32_t height, int32_t videoDataRate);

// Owns a manager for the length of a test.
class Manager {
public:
    Manager() : m_(CreateFlvPacketManager()) {}
    ~Manager() { DestroyFlvPacketManager(m_); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    IFlvPacketManager* operator->() const { return m_; }
    IFlvPacketManager* get() const { return m_; }

    // Packs a copy of `frame` and returns the tag (empty when refused).
    Bytes Pack(bool isVideo, bool isKeyFrame, Bytes frame, int64_t timestamp);
    // Builds a header with only the audio flags set.
    void SetAudioFlags(uint8_t flags);

private:
    IFlvPacketManager* m_;
};

}  // namespace flvtest

#endif
