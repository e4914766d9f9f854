// PackFrame on one manager against a model: random frames (several NAL
// units, dense in zero bytes), lengths, flags, timestamps, rebuilt headers
// and the calls that must be refused.
#include <vector>

#include "flv_reference.h"
#include "flvpack.h"
#include "fuzz_input.h"

namespace {

using flvref::Be;

std::vector<uint8_t> Frame(flvfuzz::Input& in) {
    std::vector<uint8_t> f = in.Bytes(in.Below(600));
    // Make zero bytes and start codes common.
    const unsigned codes = in.Below(6);
    for (unsigned k = 0; k < codes && f.size() >= 4; ++k) {
        const size_t at = in.Below(static_cast<uint32_t>(f.size() - 3));
        f[at] = f[at + 1] = f[at + 2] = 0;
        f[at + 3] = 1;
    }
    if (in.Below(2) == 0) {
        for (auto& b : f) b = b < 0x60 ? 0 : b;
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flvfuzz::Input in(data, size);
    IFlvPacketManager* m = CreateFlvPacketManager();
    int64_t base = 0;  // the model's time base
    bool haveFlags = false;
    uint8_t flags = 0;
    std::vector<uint8_t> buffer(2048);

    while (!in.empty()) {
        const unsigned op = in.Below(16);
        if (op == 0) {
            StreamInfo info{};
            info.audioTagFlags = in.Get<uint8_t>();
            const uint8_t* header = nullptr;
            int32_t length = 0;
            m->BuildHeader(&info, &header, &length);
            FUZZ_CHECK(header != nullptr && length == 183);
            flags = info.audioTagFlags;
            haveFlags = true;
            continue;
        }
        const bool isVideo = in.Below(3) != 0;
        const bool isKey = in.Below(2) == 0;
        int64_t timestamp;
        switch (in.Below(4)) {
            case 0:
                timestamp = 0;
                break;
            case 1:
                timestamp = in.Get<int64_t>();
                break;
            default:
                // Near the base, wrapping like the packer's own arithmetic.
                timestamp = static_cast<int64_t>(uint64_t(base) +
                                                 uint64_t(int64_t(in.Get<int32_t>()) * 10000) +
                                                 in.Below(10000));
        }
        std::vector<uint8_t> frame = Frame(in);
        const auto frameLength = static_cast<uint32_t>(frame.size());
        const unsigned abuse = in.Below(10);
        // The buffer: tag at offset 0 or overlapping the frame, canary after.
        std::fill(buffer.begin(), buffer.end(), 0xA5);
        uint8_t* tagBuffer = buffer.data();
        uint8_t* frameData = frame.data();
        const bool aac = (flags & 0xF0) == 0xA0;
        const uint32_t headerSize = isVideo ? 16 : aac ? 13 : 12;
        bool overlap = false;
        if (abuse == 1) tagBuffer = nullptr;
        if (abuse == 2) frameData = nullptr;
        if (abuse == 3 && frameLength > 0) {
            // The frame inside the buffer, after the tag's start: it overlaps
            // when it begins before the tag would end.
            const size_t at = in.Below(64);
            std::copy(frame.begin(), frame.end(), buffer.begin() + static_cast<long>(at));
            frameData = buffer.data() + at;
            overlap = at < headerSize + frameLength + 4;
        }
        const std::vector<uint8_t> before = buffer;
        const std::vector<uint8_t> frameBefore(frameData,
                                               frameData + (frameData ? frameLength : 0));
        const bool refused = tagBuffer == nullptr || frameData == nullptr || overlap ||
                             (isVideo && frameLength < 4) || (!isVideo && !haveFlags);
        int32_t tagLength = -1;
        auto frameNow = [&] {
            return std::vector<uint8_t>(frameData, frameData + (frameData ? frameLength : 0));
        };
        if (abuse == 4) {
            m->PackFrame(isVideo, isKey, frameData, frameLength, timestamp, tagBuffer, nullptr);
            FUZZ_CHECK(buffer == before && frameNow() == frameBefore);
            continue;
        }
        m->PackFrame(isVideo, isKey, frameData, frameLength, timestamp, tagBuffer, &tagLength);
        // A 3-byte start code is found during the copy: the frame is put
        // back as it was, the tag buffer may hold part of the copy.
        if (!refused && isVideo && flvref::HasShortStartCode(frameBefore)) {
            FUZZ_CHECK(tagLength == 0);
            FUZZ_CHECK(frameNow() == frameBefore);
            continue;
        }
        if (refused) {
            FUZZ_CHECK(tagLength == 0);
            FUZZ_CHECK(buffer == before);
            FUZZ_CHECK(frameNow() == frameBefore);
            continue;
        }
        const uint32_t expected = headerSize + frameLength + 4;
        FUZZ_CHECK(tagLength == static_cast<int32_t>(expected));
        // Nothing after the tag is written (a frame placed there is only
        // rewritten in its start codes, which the checks below cover).
        if (abuse != 3) {
            for (size_t i = expected; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == 0xA5);
        }
        const uint8_t* t = buffer.data();
        FUZZ_CHECK(t[0] == (isVideo ? 9 : 8));
        const uint32_t dataSize = Be(t + 1, 3);
        FUZZ_CHECK(dataSize + 15 == expected);
        FUZZ_CHECK(Be(t + expected - 4, 4) == 11 + dataSize);
        FUZZ_CHECK(Be(t + 8, 3) == 0);
        // Time: the first non-zero timestamp is the base.
        if (base == 0) base = timestamp;
        const auto delta = static_cast<int64_t>(uint64_t(timestamp) - uint64_t(base));
        const auto ms = static_cast<uint32_t>(uint64_t(delta / 10000));
        FUZZ_CHECK((Be(t + 4, 3) | uint32_t(t[7]) << 24) == ms);
        if (isVideo) {
            FUZZ_CHECK(t[11] == (isKey ? 0x17 : 0x27) && t[12] == 1 && Be(t + 13, 3) == 0);
            const std::vector<uint8_t> want = flvref::RewriteStartCodes(frameBefore);
            FUZZ_CHECK(frameNow() == want);
            FUZZ_CHECK(std::equal(want.begin(), want.end(), t + 16));
        } else {
            FUZZ_CHECK(t[11] == flags);
            if (aac) FUZZ_CHECK(t[12] == 1);
            FUZZ_CHECK(frameNow() == frameBefore);
            FUZZ_CHECK(std::equal(frameBefore.begin(), frameBefore.end(), t + headerSize));
        }
    }
    DestroyFlvPacketManager(m);
    return 0;
}
