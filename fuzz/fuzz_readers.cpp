// The command's readers on arbitrary bytes: Annex B splitting, access units,
// SPS and slice headers, ADTS and MP3, the HEVC, AV1 and VP9 configuration
// records, VP9 frame headers, OpusHead and Opus TOCs. Every piece they
// return lies inside the input and has the shape its format gives it.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "input/audio.h"
#include "input/codec_config.h"
#include "input/frame_rate.h"
#include "input/h264.h"
#include "input/picture_order.h"

using namespace flvtool;

namespace {
// Tests n <= size first, so size - n cannot wrap around. With size 10 and n 4, p may start at
// offsets 0 to 6.
bool Inside(const uint8_t* p, size_t n, const uint8_t* data, size_t size) {
    return p >= data && n <= size && p - data <= static_cast<ptrdiff_t>(size - n);
}
}  // namespace

// Hands the same bytes to each reader in turn. A refusal is a normal outcome, so results are
// checked only on success, and the audio parsers must also leave an error text when they refuse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<NalUnit> nals;
    if (SplitAnnexB(data, size, nals)) {
        size_t total = 0;
        for (const NalUnit& nal : nals) {
            FUZZ_CHECK(nal.size > 0 && Inside(nal.data, nal.size, data, size));
            // Indexing size - 1 relies on the non-empty check just above.
            FUZZ_CHECK(nal.data[nal.size - 1] != 0);  // trailing zeros dropped
            total += nal.size;
        }
        const auto units = GroupAccessUnits(nals);
        size_t grouped = 0;
        for (const AccessUnit& u : units) {
            FUZZ_CHECK(!u.nalUnits.empty());
            bool idr = false;
            for (const NalUnit& nal : u.nalUnits) {
                grouped += nal.size;
                idr |= nal.type() == kNalIdr;
            }
            FUZZ_CHECK(idr == u.idr);
        }
        // Every NAL unit has a non-zero size, so a unit dropped or repeated by the grouping alone
        // would change this sum.
        FUZZ_CHECK(grouped == total);
        ParameterSets sets;
        PocCounter counter;
        for (const NalUnit& nal : nals) {
            if (nal.type() == kNalSps) {
                const auto sps = ParseSps(nal.data, nal.size);
                if (sps) FUZZ_CHECK(sps->width > 0 && sps->height > 0 && sps->width <= 8192 * 16);
                if (sps) FUZZ_CHECK(sps->log2MaxFrameNum <= 16 && sps->log2MaxPocLsb <= 16);
            }
            // Sets are added in stream order, before the slice parsing below, so a slice resolves
            // only against parameter sets that came earlier.
            if (nal.type() == kNalSps || nal.type() == kNalPps) sets.Add(nal);
            const auto slice = ParseSliceHeader(nal.data, nal.size);
            // H.264 slice types run from 0 to 9, where 5 to 9 repeat 0 to 4.
            if (slice) FUZZ_CHECK(slice->sliceType <= 9);
            // Picture order counts over whatever slices parse: no overflow
            // or out-of-range access (the sanitizers watch).
            if (nal.type() == kNalSlice || nal.type() == kNalIdr) {
                if (const auto order = ParseSliceOrder(nal, sets)) {
                    const SpsInfo* sps = sets.sps(sets.pps(order->ppsId)->spsId);
                    FUZZ_CHECK(sps != nullptr);
                    // One counter serves the whole input, so state from earlier pictures carries
                    // into each call.
                    counter.Next(*order, *sps);
                }
            }
        }
    }
    AudioStream a;
    std::string error;
    if (ParseAdts(data, size, a, error)) {
        FUZZ_CHECK(!a.frames.empty() && a.sequenceHeader.size() == 4 && a.flvFlags == 0xAF);
        for (const AudioFrame& f : a.frames) {
            FUZZ_CHECK(f.size > 0 && Inside(f.data, f.size, data, size));
        }
    } else {
        FUZZ_CHECK(!error.empty());
    }
    // Without this, a message left by ParseAdts would satisfy the check on a silent ParseMp3
    // failure.
    error.clear();
    if (ParseMp3(data, size, a, error)) {
        // The stream object is reused, so a sequence header surviving from a successful ADTS parse
        // would fail here.
        FUZZ_CHECK(!a.frames.empty() && a.sequenceHeader.empty());
        // The high four bits are the sound format, 2 for MP3; the low four may vary, so 0x2F
        // passes.
        FUZZ_CHECK((a.flvFlags & 0xF0) == 0x20);
        for (const AudioFrame& f : a.frames) {
            FUZZ_CHECK(f.size >= 4 && Inside(f.data, f.size, data, size) && f.data[0] == 0xFF);
        }
    } else {
        FUZZ_CHECK(!error.empty());
    }
    for (VideoCodec codec : {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::Vp9}) {
        VideoConfigInfo info;
        if (ReadVideoConfig(codec, data, size, info)) {
            // rfind with position 0 matches only at the start, making this a prefix test.
            FUZZ_CHECK(info.codecs.rfind(FourCc(codec), 0) == 0);
            FUZZ_CHECK(codec == VideoCodec::Vp9 || (info.width > 0 && info.height > 0));
        }
    }
    uint32_t width = 0, height = 0;
    if (Vp9FrameSize(data, size, width, height)) FUZZ_CHECK(width > 0 && height > 0);
    OpusConfig opus;
    if (ReadOpusHead(data, size, opus)) {
        FUZZ_CHECK(opus.channels > 0 && (opus.mappingFamily == 0 || !opus.mapping.empty()));
    }
    // An Opus frame lasts at most 60 ms, 2880 samples at 48 kHz, and the packet's frame count has
    // six bits, giving 181440 at most.
    FUZZ_CHECK(OpusPacketSamples(data, size) <= 63u * 2880u);
    FrameRate r;
    if (ParseFrameRate(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 32)),
                       r)) {
        FUZZ_CHECK(r.valid());
    }
    return 0;
}
