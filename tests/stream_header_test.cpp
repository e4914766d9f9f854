// The stream header builder: byte maps, rebuilds, refusals, allocation
// failures, and a header followed by packed tags read back as FLV.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "alloc_hooks.h"
#include "flv_reference.h"
#include "test_support.h"

using flvtest::Bytes;
using flvtest::Hex;
using flvtest::Manager;
using flvtest::ToHex;

namespace {

const Bytes kSps = Hex("67 64 00 1F AC D9");
const Bytes kPps = Hex("68 EB E3 CB");
const Bytes kAac = Hex("AF 00 12 10");

// The result borrows the vectors' memory, so they must outlive it. A null argument leaves that
// pointer null and its length 0, meaning absent. The reserved fields get nonzero values that must
// not show in the header.
StreamInfo Info(const Bytes* sps, const Bytes* pps, const Bytes* audio) {
    StreamInfo info{};
    info.reserved1 = 0x7EADBEEF;
    info.reserved2 = -1;
    info.width = 1280;
    info.height = 720;
    info.videoDataRate = 1000;
    info.audioTagFlags = 0xAF;
    if (sps) {
        info.sps = sps->data();
        info.spsLength = static_cast<uint32_t>(sps->size());
    }
    if (pps) {
        info.pps = pps->data();
        info.ppsLength = static_cast<uint32_t>(pps->size());
    }
    if (audio) {
        info.audioHeader = audio->data();
        info.audioHeaderLength = static_cast<uint32_t>(audio->size());
    }
    return info;
}

// Builds and returns the header; checks that the outputs agree with GetHeader.
Bytes Build(IFlvPacketManager* m, const StreamInfo& info) {
    // Neither start value can be a real result, so an output left unwritten fails the comparison
    // with GetHeader. The bytes are copied out because a later build writes into the same buffer.
    const uint8_t* header = reinterpret_cast<const uint8_t*>(1);
    int32_t length = -1;
    m->BuildHeader(&info, &header, &length);
    int32_t again = -1;
    EXPECT_EQ(m->GetHeader(&again), header);
    EXPECT_EQ(again, length);
    if (header == nullptr) return {};
    return Bytes(header, header + length);
}

// Bytes 24..178: the onMetaData body for the given three doubles.
std::string MetaData(const char* width, const char* height, const char* rate) {
    // Each argument must spell exactly 8 bytes; that keeps the body at 155 bytes and the fields
    // after it in place.
    return std::string("02 00 0A 6F 6E 4D 65 74 61 44 61 74 61 08 00 00 00 07 ") +
           "00 06 61 75 74 68 6F 72 02 00 06 7A 6F 72 76 65 6B " +
           "00 09 63 6F 70 79 72 69 67 68 74 02 00 06 7A 6F 72 76 65 6B " +
           "00 08 64 75 72 61 74 69 6F 6E 00 00 00 00 00 00 00 00 00 " +
           "00 05 77 69 64 74 68 00 " + width + " 00 06 68 65 69 67 68 74 00 " + height +
           " 00 0C 76 69 64 65 6F 63 6F 64 65 63 69 64 02 00 04 61 76 63 31 " +
           "00 0D 76 69 64 65 6F 64 61 74 61 72 61 74 65 00 " + rate + " 00 00 09";
}

const char* const k1280 = "40 94 00 00 00 00 00 00";
const char* const k720 = "40 86 80 00 00 00 00 00";
const char* const k1000 = "40 8F 40 00 00 00 00 00";
const char* const kZero = "00 00 00 00 00 00 00 00";

TEST(BuildHeader, MetaDataOnlyIs183Bytes) {
    Manager m;
    Bytes h = Build(m.get(), Info(nullptr, nullptr, nullptr));
    // 13 bytes before the first tag, 11 of tag header, 155 of body and 4 of trailer make 183. The
    // trailer holds 11 + 155 = 166 (A6).
    ASSERT_EQ(h.size(), 183u);
    EXPECT_EQ(ToHex(h.data(), 24),
              "46 4C 56 01 05 00 00 00 09 00 00 00 00 12 00 00 9B 00 00 00 00 00 00 00");
    EXPECT_EQ(ToHex(h.data() + 24, 155), MetaData(k1280, k720, k1000));
    EXPECT_EQ(ToHex(h.data() + 179, 4), "00 00 00 A6");
}

struct DoublesCase {
    int32_t width, height, rate;
    const char *w, *h, *r;
};

void PrintTo(const DoublesCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " at " << c.rate;
}

class MetaDataDoubles : public testing::TestWithParam<DoublesCase> {};

TEST_P(MetaDataDoubles, At106And123And168) {
    const DoublesCase& c = GetParam();
    StreamInfo info = Info(nullptr, nullptr, nullptr);
    info.width = c.width;
    info.height = c.height;
    info.videoDataRate = c.rate;
    Manager m;
    Bytes h = Build(m.get(), info);
    ASSERT_EQ(h.size(), 183u);
    EXPECT_EQ(ToHex(h.data() + 24, 155), MetaData(c.w, c.h, c.r));
}

// A double holds every int32_t exactly, so the bytes can be compared without tolerance. INT32_MAX
// would round up to 2^31 if it passed through a float, and -1 would come out huge if read as
// unsigned.
INSTANTIATE_TEST_SUITE_P(
    All, MetaDataDoubles,
    testing::Values(DoublesCase{1280, 720, 1000, k1280, k720, k1000},
                    DoublesCase{0, 0, 0, kZero, kZero, kZero},
                    DoublesCase{-1, INT32_MIN, INT32_MAX, "BF F0 00 00 00 00 00 00",
                                "C1 E0 00 00 00 00 00 00", "41 DF FF FF FF C0 00 00"}));

TEST(BuildHeader, WorkedExampleWithBothSequenceHeaders) {
    Manager m;
    Bytes h = Build(m.get(), Info(&kSps, &kPps, &kAac));
    // 183 + 41 + 19. The video tag is 31 + 6 + 4 = 41 bytes, with DataSize 16 + 10 = 26 (1A) and
    // trailer 37 (25); the audio tag is 15 + 4.
    ASSERT_EQ(h.size(), 243u);
    EXPECT_EQ(ToHex(h.data() + 183, 41),
              "09 00 00 1A 00 00 00 00 00 00 00 17 00 00 00 00 01 64 00 1F FF E1 00 06 67 64 00 "
              "1F AC D9 01 00 04 68 EB E3 CB 00 00 00 25");
    EXPECT_EQ(ToHex(h.data() + 224, 19),
              "08 00 00 04 00 00 00 00 00 00 00 AF 00 12 10 00 00 00 0F");
}

TEST(BuildHeader, PpsWithoutSpsGivesNoVideoTag) {
    Manager m;
    StreamInfo info = Info(nullptr, &kPps, &kAac);
    Bytes h = Build(m.get(), info);
    ASSERT_EQ(h.size(), 183u + 19u);
    EXPECT_EQ(h[183], 0x08);
    // ppsLength is still 4. A null PPS with a length is refused when there is an SPS, but without
    // one no video tag is written and the call must succeed.
    info.pps = nullptr;  // not read without an SPS
    EXPECT_EQ(Build(m.get(), info), h);
}

TEST(BuildHeader, SpsWithoutPpsAnnouncesAnEmptyPps) {
    Manager m;
    Bytes h = Build(m.get(), Info(&kSps, nullptr, nullptr));
    ASSERT_EQ(h.size(), 183u + 31u + 6u);
    EXPECT_EQ(ToHex(h.data() + 183, 4), "09 00 00 16");  // 16 + S
    // Offset 213 is just past the SPS: a count of one PPS, its length 0, then the trailer 11 + 22
    // = 33 (21).
    EXPECT_EQ(ToHex(h.data() + 213, 7), "01 00 00 00 00 00 21");
}

// Lengths over 255 reach the high bytes of the size fields, which the short examples leave at 0. S
// + P is 310, so DataSize is 326 (01 46) and the trailer 337 (01 51); the SPS length 300 is 01 2C.
TEST(BuildHeader, LongParameterSetsAndAudioHeader) {
    Bytes sps(300, 0x42), pps(10, 0x68), audio(300, 0xAF);
    sps[0] = 0x67;
    Manager m;
    Bytes h = Build(m.get(), Info(&sps, &pps, &audio));
    ASSERT_EQ(h.size(), 183u + 31u + 310u + 15u + 300u);
    EXPECT_EQ(ToHex(h.data() + 183, 4), "09 00 01 46");
    EXPECT_EQ(ToHex(h.data() + 183 + 22, 2), "01 2C");
    EXPECT_EQ(ToHex(h.data() + 183 + 27 + 310, 4), "00 00 01 51");
    const size_t a = 183 + 31 + 310;
    EXPECT_EQ(ToHex(h.data() + a, 4), "08 00 01 2C");
    EXPECT_EQ(ToHex(h.data() + a + 11 + 300, 4), "00 00 01 37");
}

TEST(BuildHeader, AudioHeaderCopiedUnchanged) {
    const Bytes mp3ish = Hex("2F 00 11 22");  // first byte differs from the flags 0xAF
    Manager m;
    Bytes h = Build(m.get(), Info(nullptr, nullptr, &mp3ish));
    ASSERT_EQ(h.size(), 183u + 19u);
    // 194 is 183 + 11, the start of the audio body. The flags byte is for tags packed later and
    // must not replace the header's own first byte.
    EXPECT_EQ(ToHex(h.data() + 194, 4), "2F 00 11 22");
}

TEST(BuildHeader, RebuildEqualsFreshBuild) {
    const Bytes shortSps = Hex("67 42 C0 0D");
    const StreamInfo first = Info(&kSps, &kPps, &kAac);
    // Each second header is shorter than the first one's 243 bytes: 222, 183 and 239. A length or
    // tag carried over from the first build would show against the fresh manager.
    for (const StreamInfo& second :
         {Info(&shortSps, &kPps, nullptr), Info(nullptr, nullptr, nullptr),
          Info(&kSps, nullptr, &kAac)}) {
        Manager used;
        Build(used.get(), first);
        // Fill the buffer behind the header pointer as a worst case.
        int32_t length = 0;
        uint8_t* raw = const_cast<uint8_t*>(used->GetHeader(&length));
        std::memset(raw, 0x5A, static_cast<size_t>(length));
        const uint8_t* before = raw;
        Bytes rebuilt = Build(used.get(), second);
        Manager fresh;
        EXPECT_EQ(ToHex(rebuilt), ToHex(Build(fresh.get(), second)));
        EXPECT_EQ(used->GetHeader(&length), before);  // same pointer
    }
}

TEST(BuildHeader, RebuildKeepsTheTimeBase) {
    Manager m;
    m.Pack(true, true, Hex("00 00 00 01 65"), 1000 * 10000);
    Build(m.get(), Info(&kSps, &kPps, &kAac));
    // 1040 - 1000 = 40 ms (28). Had the rebuild dropped the base, this frame would become the base
    // and read 0.
    Bytes tag = m.Pack(true, false, Hex("00 00 00 01 41"), 1040 * 10000);
    EXPECT_EQ(ToHex(tag.data() + 4, 4), "00 00 28 00");
}

TEST(BuildHeader, FlagsWithoutAudioHeaderStillReachAudioTags) {
    Manager m;
    StreamInfo info = Info(&kSps, &kPps, nullptr);
    info.audioTagFlags = 0xAF;
    Build(m.get(), info);
    Bytes tag = m.Pack(false, false, Hex("21 00"), 0);
    EXPECT_EQ(ToHex(tag.data() + 11, 2), "AF 01");
    // The high nibble is no longer A, so the 01 byte goes too and the payload follows the flags
    // directly.
    info.audioTagFlags = 0x2E;  // a rebuild takes the new flags
    Build(m.get(), info);
    tag = m.Pack(false, false, Hex("FF FB"), 0);
    EXPECT_EQ(ToHex(tag.data() + 11, 3), "2E FF FB");
}

TEST(BuildHeader, ExactlyFullBuffer) {
    // 229 + S + P + N = 10240
    Bytes sps(4000, 0x11), pps(3000, 0x22), audio(10240 - 229 - 7000, 0x33);
    Manager m;
    // 229 is 183 + 31 + 15, the bytes that don't depend on the three lengths, so N is 3011 and the
    // total exactly the limit. RefusedHeader.TooLong adds one byte to the same sizes.
    Bytes h = Build(m.get(), Info(&sps, &pps, &audio));
    ASSERT_EQ(h.size(), 10240u);
    EXPECT_EQ(ToHex(h.data() + 10236, 4), ToHex(Bytes{0, 0, 0x0B, 0xCE}));  // 11 + 3011
}

// Refused calls: outputs null/0, nothing observable changed.
class RefusedHeader : public testing::Test {
protected:
    void SetUp() override { good = Build(m.get(), Info(&kSps, &kPps, &kAac)); }

    // With passOutputs false both outputs are null and only the manager's state can be checked.
    // The audio frame is packed at time 0, so it takes no base and the helper can run several
    // times in one test.
    void ExpectRefused(const StreamInfo* info, bool passOutputs = true) {
        const uint8_t* header = reinterpret_cast<const uint8_t*>(1);
        int32_t length = -1;
        m->BuildHeader(info, passOutputs ? &header : nullptr, passOutputs ? &length : nullptr);
        if (passOutputs) {
            EXPECT_EQ(header, nullptr);
            EXPECT_EQ(length, 0);
        }
        int32_t now = 0;
        const uint8_t* h = m->GetHeader(&now);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ToHex(h, static_cast<size_t>(now)), ToHex(good));
        // audioTagFlags unchanged (every refused info below carries 0x2F)
        Bytes tag = m.Pack(false, false, Hex("01"), 0);
        EXPECT_EQ(ToHex(tag.data() + 11, 2), "AF 01");
    }

    Manager m;
    Bytes good;
};

TEST_F(RefusedHeader, TooLong) {
    Bytes sps(4000, 0x11), pps(3000, 0x22), audio(10240 - 229 - 7000 + 1, 0x33);
    StreamInfo info = Info(&sps, &pps, &audio);
    // Info sets AF, the same flags as the good build, so flags taken from a refused call would go
    // unseen without this change.
    info.audioTagFlags = 0x2F;
    ExpectRefused(&info);
    Bytes huge(70000, 0x44);
    info = Info(&huge, &kPps, nullptr);
    info.audioTagFlags = 0x2F;
    ExpectRefused(&info);
    info = Info(nullptr, nullptr, nullptr);
    info.audioHeader = kAac.data();
    // Added to 183 + 15 in 32 bits this would give 197, well under the limit. The buffer has only
    // 4 bytes, so the refusal must come before the audio header is read.
    info.audioHeaderLength = 0xFFFFFFFF;  // would wrap a 32-bit sum
    info.audioTagFlags = 0x2F;
    ExpectRefused(&info);
}

// The video body repeats bytes 1 to 3 of the SPS, so it needs at least four. Length 0 is left out
// because it means no SPS and is accepted.
TEST_F(RefusedHeader, ShortSps) {
    for (size_t n = 1; n <= 3; ++n) {
        Bytes sps(kSps.begin(), kSps.begin() + static_cast<long>(n));
        StreamInfo info = Info(&sps, &kPps, &kAac);
        info.audioTagFlags = 0x2F;
        ExpectRefused(&info);
    }
}

TEST_F(RefusedHeader, NullPointers) {
    ExpectRefused(nullptr);
    StreamInfo info = Info(&kSps, &kPps, &kAac);
    info.audioTagFlags = 0x2F;
    ExpectRefused(&info, false);
    // Each copy nulls one pointer but keeps its nonzero length. It is this mismatch that is
    // refused; null with length 0 just means absent.
    StreamInfo noSps = info;
    noSps.sps = nullptr;
    ExpectRefused(&noSps);
    StreamInfo noPps = info;
    noPps.pps = nullptr;
    ExpectRefused(&noPps);
    StreamInfo noAudio = info;
    noAudio.audioHeader = nullptr;
    ExpectRefused(&noAudio);

    // Only one of the two outputs missing.
    const uint8_t* header = reinterpret_cast<const uint8_t*>(1);
    int32_t length = -1;
    // info is valid here, so the missing output is the cause, and the output that was passed must
    // still be cleared.
    m->BuildHeader(&info, &header, nullptr);
    EXPECT_EQ(header, nullptr);
    m->BuildHeader(&info, nullptr, &length);
    EXPECT_EQ(length, 0);
}

TEST(BuildHeader, RefusedFirstCallLeavesNoHeader) {
    Manager m;
    const uint8_t* header = nullptr;
    int32_t length = 0;
    m->BuildHeader(nullptr, &header, &length);
    EXPECT_EQ(m->GetHeader(&length), nullptr);
    EXPECT_TRUE(m.Pack(false, false, Hex("01"), 0).empty());  // still no flags byte
}

TEST(BuildHeader, AllocationFailureChangesNothing) {
    const Bytes shortSps = Hex("67 42 C0 0D");
    size_t failures = 0;
    // Each round makes allocation k of one BuildHeader call fail, on a new manager, and checks
    // that the earlier header and flags survive. The loop ends at the first k that the call
    // doesn't reach: with n allocations, round n + 1.
    for (size_t k = 1;; ++k) {
        Manager m;
        const Bytes good = Build(m.get(), Info(&kSps, &kPps, &kAac));
        StreamInfo next = Info(&shortSps, nullptr, nullptr);
        next.width = 320;
        next.audioTagFlags = 0x2F;
        const uint8_t* header = nullptr;
        int32_t length = 0;
        bool threw = false;
        // Armed only around the call, since the setup before it and the checks after it allocate
        // as well.
        flvtest::alloc::FailAt(k);
        try {
            m->BuildHeader(&next, &header, &length);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        flvtest::alloc::FailAt(0);
        if (!threw) break;
        ++failures;
        int32_t now = 0;
        const uint8_t* h = m->GetHeader(&now);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(ToHex(h, static_cast<size_t>(now)), ToHex(good)) << "allocation " << k;
        Bytes tag = m.Pack(false, false, Hex("01"), 0);
        EXPECT_EQ(ToHex(tag.data() + 11, 2), "AF 01") << "allocation " << k;
    }
    EXPECT_GT(failures, 0u);  // the call does allocate, so some k failed
}

TEST(BuildHeader, AllocationFailureOnFirstBuildLeavesNoHeader) {
    Manager m;
    const StreamInfo info = Info(&kSps, &kPps, &kAac);
    const uint8_t* header = nullptr;
    int32_t length = 0;
    flvtest::alloc::FailAt(1);
    EXPECT_THROW(m->BuildHeader(&info, &header, &length), std::bad_alloc);
    flvtest::alloc::FailAt(0);
    EXPECT_EQ(m->GetHeader(&length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(FlvStream, HeaderAndTagsWalkAsOneStream) {
    Manager m;
    Bytes stream = Build(m.get(), Info(&kSps, &kPps, &kAac));
    const int64_t t0 = 123456789;
    // ASSERT_FALSE returns from the lambda, not from the test. A refused frame is then left out of
    // the stream, and the tag count below catches it.
    auto append = [&](bool video, bool key, Bytes frame, int64_t t) {
        Bytes tag = m.Pack(video, key, std::move(frame), t);
        ASSERT_FALSE(tag.empty());
        stream.insert(stream.end(), tag.begin(), tag.end());
    };
    for (int i = 0; i < 50; ++i) {
        const int64_t t = t0 + i * 400000;  // 40 ms
        append(true, i % 10 == 0, Hex(i % 10 == 0 ? "00 00 00 01 65 88 84" : "00 00 00 01 41 9A"),
               t);
        // 1000 units are 0.1 ms, which is cut off, so each audio tag gets the same stamp as the
        // video tag before it.
        append(false, false, Bytes(static_cast<size_t>(10 + i), 0x21), t + 1000);
    }
    std::vector<flvref::FlvTag> tags;
    std::string error;
    ASSERT_TRUE(flvref::WalkFlv(stream, tags, error)) << error;
    ASSERT_EQ(tags.size(), 3u + 100u);
    EXPECT_EQ(tags[0].type, 18);
    EXPECT_EQ(tags[1].type, 9);
    EXPECT_EQ(stream[tags[1].bodyOffset + 1], 0);  // AVC sequence header
    EXPECT_EQ(tags[2].type, 8);
    EXPECT_EQ(stream[tags[2].bodyOffset + 1], 0);  // AAC sequence header
    for (size_t i = 3; i < tags.size(); ++i) {
        // Tags 3 and 4 are pair 0, tags 5 and 6 pair 1, and so on. Pair n is at n * 40 ms because
        // t0, the first frame's timestamp, became the base.
        const int n = static_cast<int>(i - 3) / 2;
        EXPECT_EQ(tags[i].time, n * 40) << i;
        EXPECT_EQ(tags[i].type, (i - 3) % 2 == 0 ? 9 : 8) << i;
    }
}

}  // namespace
