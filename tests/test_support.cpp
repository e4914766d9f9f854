/*
 * Converts between hex text and bytes, and wraps the packet manager's raw pointers in byte
 * vectors. A StreamInfo from Describe borrows its three vectors, so they must outlive it and keep
 * their size while it is in use. Pack and SetAudioFlags act on the one manager that the object
 * holds.
 */
#include "test_support.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace flvtest {

Bytes Hex(const std::string& text) {
    Bytes out;
    // -1 means that no digit is waiting; 0 would not do, being a digit itself. For "0F" hi becomes
    // 0, then 0 * 16 + 15 is pushed.
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("bad hex: " + text);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex: " + text);
    return out;
}

std::string ToHex(const uint8_t* data, size_t size) {
    std::string s;
    // Room for a space, two digits and the final NUL.
    char buf[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

StreamInfo Describe(const Bytes& sps, const Bytes& pps, const Bytes& audioHeader,
                    uint8_t audioTagFlags, int32_t width, int32_t height, int32_t videoDataRate) {
    StreamInfo info{};
    info.width = width;
    info.height = height;
    info.videoDataRate = videoDataRate;
    info.sps = sps.data();
    info.spsLength = static_cast<uint32_t>(sps.size());
    info.pps = pps.data();
    info.ppsLength = static_cast<uint32_t>(pps.size());
    info.audioHeader = audioHeader.data();
    info.audioHeaderLength = static_cast<uint32_t>(audioHeader.size());
    info.audioTagFlags = audioTagFlags;
    return info;
}

Bytes Manager::Pack(bool isVideo, bool isKeyFrame, Bytes frame, int64_t timestamp) {
    // PackFrame is not told the buffer's size, so whatever it adds to the frame must fit in the 32
    // spare bytes.
    Bytes tag(frame.size() + 32, 0xEE);
    int32_t length = -1;
    m_->PackFrame(isVideo, isKeyFrame, frame.data(), static_cast<uint32_t>(frame.size()), timestamp,
                  tag.data(), &length);
    tag.resize(static_cast<size_t>(length));
    return tag;
}

void Manager::SetAudioFlags(uint8_t flags) {
    StreamInfo info{};
    info.audioTagFlags = flags;
    const uint8_t* header = nullptr;
    int32_t length = 0;
    m_->BuildHeader(&info, &header, &length);
}

}  // namespace flvtest
