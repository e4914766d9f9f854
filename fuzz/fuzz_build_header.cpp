// BuildHeader with random StreamInfo records inside and outside the caller's
// contract: refusals change nothing, accepted headers have the lengths of
// the layout and walk as FLV, rebuilds equal fresh builds.
#include <vector>

#include "flv_reference.h"
#include "flvpack.h"
#include "fuzz_input.h"

namespace {

bool WalksAsFlv(const uint8_t* h, size_t n) {
    std::vector<flvref::FlvTag> tags;
    std::string error;
    return flvref::WalkFlv(h, n, tags, error);
}

// Owns the bytes that a StreamInfo points to, so it must outlive the record filled from it. The
// fuzz loop declares a new one before each info.
struct Pieces {
    std::vector<uint8_t> sps, pps, audio;
};

StreamInfo RandomInfo(flvfuzz::Input& in, Pieces& p) {
    StreamInfo info{};
    info.width = in.Get<int32_t>();
    info.height = in.Get<int32_t>();
    info.videoDataRate = in.Get<int32_t>();
    info.audioTagFlags = in.Get<uint8_t>();
    // Mixes the cases that matter: absent, too short for an SPS, around the size limit (10000 to
    // 10399 against 10240), arbitrary 32-bit values, and ordinary small lengths.
    auto length = [&]() -> uint32_t {
        switch (in.Below(6)) {
            case 0:
                return 0;
            case 1:
                return 1 + in.Below(3);  // a short SPS
            case 2:
                return 10000 + in.Below(400);  // near the buffer's size
            case 3:
                return in.Get<uint32_t>();  // anything (pointer then null)
            default:
                return in.Below(300);
        }
    };
    info.spsLength = length();
    info.ppsLength = length();
    info.audioHeaderLength = length();
    auto fill = [&](std::vector<uint8_t>& v, uint32_t n, const uint8_t*& ptr) {
        // Lengths above 20000 are never backed by memory, which bounds what one input can
        // allocate. The null pointer is harmless only if BuildHeader rejects or ignores such a
        // length before reading through it.
        if (n > 20000 || in.Below(8) == 0) {
            ptr = nullptr;  // a null pointer behind the length
            return;
        }
        v = in.Bytes(n);
        // Bytes returns fewer than n when the input runs out; the padding keeps the pointer valid
        // for the whole stated length.
        v.resize(n, 0x42);
        ptr = v.data();
    };
    fill(p.sps, info.spsLength, info.sps);
    fill(p.pps, info.ppsLength, info.pps);
    fill(p.audio, info.audioHeaderLength, info.audioHeader);
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flvfuzz::Input in(data, size);
    IFlvPacketManager* m = CreateFlvPacketManager();
    std::vector<uint8_t> current;  // what GetHeader should return
    bool ready = false;
    while (!in.empty()) {
        Pieces p;
        StreamInfo info = RandomInfo(in, p);
        // Widened to 64 bits so that the sum below can't wrap for lengths near the 32-bit maximum
        // and make a huge record look small.
        const uint64_t s = info.spsLength, pp = info.ppsLength, n = info.audioHeaderLength;
        // 183 bytes are fixed. The video tag adds 15 bytes of tag header and PreviousTagSize, 5 of
        // AVC prefix and 11 of configuration record; the audio tag adds only the 15. With s = 10,
        // pp = 4 and n = 2 the total is 183 + 45 + 17 = 245. Without an SPS the PPS is ignored,
        // whatever its length or pointer.
        const uint64_t total = 183 + (s ? 31 + s + pp : 0) + (n ? 15 + n : 0);
        // An SPS needs 4 bytes because the configuration record copies its profile, compatibility
        // and level from bytes 1 to 3. A null pointer counts only behind a length that is used.
        const bool refused =
            total > 10240 || (s != 0 && s < 4) ||
            (s != 0 && (info.sps == nullptr || (pp != 0 && info.pps == nullptr))) ||
            (n != 0 && info.audioHeader == nullptr);
        // Starts as a non-null pointer and a length of -1, so a refusal passes only if BuildHeader
        // itself writes null and 0.
        const uint8_t* header = reinterpret_cast<const uint8_t*>(&info);
        int32_t length = -1;
        m->BuildHeader(&info, &header, &length);
        int32_t now = -1;
        const uint8_t* got = m->GetHeader(&now);
        if (refused) {
            FUZZ_CHECK(header == nullptr && length == 0);
        } else {
            FUZZ_CHECK(header != nullptr && static_cast<uint64_t>(length) == total);
            FUZZ_CHECK(header[4] == 0x05);
            FUZZ_CHECK(WalksAsFlv(header, static_cast<size_t>(length)));
            if (s != 0) {
                // Offset 183 is the first tag after the fixed part: type 9, then past its 11-byte
                // header a key frame with AVC (0x17) and packet type 0, the sequence header. The
                // SPS starts 24 bytes in: 11 + 5 + 8 bytes of the configuration record.
                FUZZ_CHECK(header[183] == 9 && header[183 + 11] == 0x17 && header[183 + 12] == 0);
                FUZZ_CHECK(std::equal(info.sps, info.sps + s, header + 183 + 24));
            }
            // A fresh manager builds the same bytes.
            IFlvPacketManager* fresh = CreateFlvPacketManager();
            const uint8_t* h2 = nullptr;
            int32_t l2 = 0;
            fresh->BuildHeader(&info, &h2, &l2);
            // Equality with a new manager shows that nothing from earlier builds or refusals leaks
            // into this header. The length is compared first, which keeps std::equal within h2.
            FUZZ_CHECK(l2 == length && std::equal(header, header + length, h2));
            DestroyFlvPacketManager(fresh);
            // A copy, so that a later refused build is compared with bytes the manager can't have
            // changed.
            current.assign(header, header + length);
            ready = true;
        }
        // Runs after refusals as well: GetHeader must still return the last accepted header, or
        // null and 0 if none was accepted yet.
        if (ready) {
            FUZZ_CHECK(got != nullptr && now == static_cast<int32_t>(current.size()));
            FUZZ_CHECK(std::equal(current.begin(), current.end(), got));
        } else {
            FUZZ_CHECK(got == nullptr && now == 0);
        }
    }
    DestroyFlvPacketManager(m);
    return 0;
}
