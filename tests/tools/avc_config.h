// An AVC configuration record as a publisher sends it, for the tests of
// what serve makes of a publication.
#ifndef FLVPACK_TESTS_TOOLS_AVC_CONFIG_H
#define FLVPACK_TESTS_TOOLS_AVC_CONFIG_H

#include <cstdint>
#include <vector>

namespace flvtool {
namespace testing_avc {

// A 64x64 Baseline SPS and a PPS (the bytes x264 writes for that size).
inline const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x04, 0x26, 0xC0,
                                          0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                                          0x03, 0x00, 0xC8, 0x3C, 0x48, 0x99, 0x20};
inline const std::vector<uint8_t> kPps = {0x68, 0xCB, 0x83, 0xCB, 0x20};

// FrameType/CodecID, AVCPacketType 0, CompositionTime, then the
// AVCDecoderConfigurationRecord with one SPS and one PPS.
inline std::vector<uint8_t> Config(int lengthSize) {
    std::vector<uint8_t> b;
    for (const int byte : {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x0A}) {
        b.push_back(static_cast<uint8_t>(byte));
    }
    b.push_back(static_cast<uint8_t>(0xFC | (lengthSize - 1)));
    b.push_back(0xE1);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(kSps.size()));
    for (const uint8_t byte : kSps) b.push_back(byte);
    b.push_back(1);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(kPps.size()));
    for (const uint8_t byte : kPps) b.push_back(byte);
    return b;
}

}  // namespace testing_avc
}  // namespace flvtool

#endif
