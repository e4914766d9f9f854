/*
 * Turns codec configuration records into a picture size and a codecs string, and builds such
 * records for streams that arrive without them. Reading starts at ReadVideoConfig, which clears
 * the result and hands the record to one parser per codec; HEVC and AV1 go on to the sequence
 * header inside for the size, while VP9 leaves it at 0 for Vp9FrameSize to supply from a key
 * frame. The building functions write layouts that the readers here accept, so a change to one
 * side needs the same change on the other. No state is kept between calls: results go to the
 * caller's structures, which can be partly filled when a reader returns false.
 */
#include "input/codec_config.h"

#include <cstdio>
#include <cstring>

#include "input/bit_reader.h"
#include "input/byte_cursor.h"

namespace flvtool {
namespace {

// Byte 22, the last of these, counts the arrays, so the first array starts at offset 23.
constexpr size_t kHvccFixed = 23;  // the fields before the first array
constexpr size_t kAv1cFixed = 4;
constexpr size_t kVpccSize = 12;  // version, flags and the 8-byte record
constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint32_t kVp9SyncCode = 0x498342;
constexpr uint32_t kVp9ColorSpaceRgb = 7;

// Without leading zeros, as the codecs string wants: 0x06 gives "6", and 0 gives "0".
std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

std::string TwoDigits(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u", v);
    return text;
}

// ISO/IEC 14496-15 annex E: hvc1.[space]PROFILE.COMPAT.{L|H}LEVEL.CONSTRAINTS,
// the compatibility flags in reverse bit order, the constraint bytes in
// hex with trailing zero bytes left out.
std::string HevcCodecs(const uint8_t* r) {
    // Two bits index this table, so four entries cover every value. The caller has checked that
    // the fixed 23 bytes are there, since r[12] is read below.
    static const char* const kSpace[] = {"", "A", "B", "C"};
    uint32_t compat = uint32_t{r[2]} << 24 | uint32_t{r[3]} << 16 | uint32_t{r[4]} << 8 | r[5];
    uint32_t reversed = 0;
    // Bit i moves to bit 31 - i: flags 0x60000000 (bits 30 and 29) become 0x6, printed as "6".
    for (int i = 0; i < 32; ++i) reversed |= ((compat >> i) & 1u) << (31 - i);
    std::string s = std::string("hvc1.") + kSpace[r[1] >> 6] + std::to_string(r[1] & 0x1F) + "." +
                    Hex(reversed) + "." + ((r[1] & 0x20) != 0 ? "H" : "L") + std::to_string(r[12]);
    // The six constraint bytes are r[6] to r[11]. For B0 00 00 00 00 00 `last` falls to 1 and
    // ".B0" is added; if all are zero it stops at 0 and nothing is added.
    size_t last = 6;
    while (last > 0 && r[5 + last] == 0) --last;
    for (size_t i = 0; i < last; ++i) s += "." + Hex(r[6 + i]);
    return s;
}

// profile_tier_level(1, maxSubLayersMinus1), skipped (7.3.3).
void SkipProfileTierLevel(BitReader& bits, unsigned maxSubLayersMinus1) {
    bits.Skip(96);  // general profile (88 bits) and level (8)
    bool profile[8] = {}, level[8] = {};
    // The presence flags of all sub-layers come before any of their data, so they have to be
    // remembered for the second loop.
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        profile[i] = bits.Bit() != 0;
        level[i] = bits.Bit() != 0;
    }
    // Once there is any sub-layer, the flag pairs are padded to eight: with 2 sub-layers, 6
    // missing pairs make 12 bits.
    if (maxSubLayersMinus1 > 0) bits.Skip(2 * static_cast<int>(8 - maxSubLayersMinus1));
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        if (profile[i]) bits.Skip(88);
        if (level[i]) bits.Skip(8);
    }
}

// What an SPS yields for both uses: ReadHvcc needs just the size, HevcRecord the chroma format,
// depths and layer fields as well. Width and height are set only when the whole parse succeeds;
// the other fields may be set by a parse that fails later.
struct HevcSps {
    uint32_t width = 0, height = 0;
    uint32_t chroma = 0, lumaDepthMinus8 = 0, chromaDepthMinus8 = 0;
    unsigned maxSubLayersMinus1 = 0;
    bool temporalIdNesting = false;
};

// The cropped picture size of an HEVC SPS (7.3.2.2), after its 2-byte
// NAL unit header, its chroma format and bit depths.
bool ReadHevcSps(const uint8_t* sps, size_t size, HevcSps& out) {
    // Leaves at least one byte behind the header and keeps `size - 2` from wrapping.
    if (size < 3) return false;
    BitReader bits(sps + 2, size - 2);
    bits.Skip(4);  // sps_video_parameter_set_id
    const unsigned maxSubLayersMinus1 = bits.Bits(3);
    out.maxSubLayersMinus1 = maxSubLayersMinus1;
    out.temporalIdNesting = bits.Bit() != 0;
    // Three bits can say 7, which is refused here; the loops in SkipProfileTierLevel then stay
    // within their arrays of 8.
    if (maxSubLayersMinus1 > 6) return false;
    SkipProfileTierLevel(bits, maxSubLayersMinus1);
    bits.Ue();  // sps_seq_parameter_set_id
    const uint32_t chroma = bits.Ue();
    if (chroma > 3) return false;
    if (chroma == 3) bits.Skip(1);  // separate_colour_plane_flag
    uint32_t width = bits.Ue(), height = bits.Ue();
    if (bits.Bit() != 0) {  // conformance_window_flag
        // Window offsets count chroma samples, so they are scaled to luma ones. In 4:2:0 a coded
        // height of 1088 with a bottom offset of 4 loses 2 * 4 = 8 lines and gives 1080.
        const uint32_t subWidth = chroma == 1 || chroma == 2 ? 2 : 1;
        const uint32_t subHeight = chroma == 1 ? 2 : 1;
        const uint32_t left = bits.Ue(), right = bits.Ue(), top = bits.Ue(), bottom = bits.Ue();
        // Summed and doubled in 64 bits, as two large 32-bit offsets would wrap and could pass the
        // test below. That test also keeps the subtractions above zero.
        const uint64_t cropW = uint64_t{subWidth} * (uint64_t{left} + right);
        const uint64_t cropH = uint64_t{subHeight} * (uint64_t{top} + bottom);
        if (cropW >= width || cropH >= height) return false;
        width -= static_cast<uint32_t>(cropW);
        height -= static_cast<uint32_t>(cropH);
    }
    out.chroma = chroma;
    out.lumaDepthMinus8 = bits.Ue();
    out.chromaDepthMinus8 = bits.Ue();
    // A truncated SPS has been yielding zeros up to here, so nothing read above counts until ok()
    // is checked.
    if (!bits.ok() || width == 0 || height == 0 || out.lumaDepthMinus8 > 8 ||
        out.chromaDepthMinus8 > 8) {
        return false;
    }
    out.width = width;
    out.height = height;
    return true;
}

bool HevcSpsSize(const uint8_t* sps, size_t size, VideoConfigInfo& info) {
    HevcSps parsed;
    if (!ReadHevcSps(sps, size, parsed)) return false;
    info.width = parsed.width;
    info.height = parsed.height;
    return true;
}

// Walks every array even after the size is found, so a record cut short later on is still refused.
// `at` never passes `n`, because each advance is checked first, and so `n - at` cannot wrap.
bool ReadHvcc(const uint8_t* r, size_t n, VideoConfigInfo& info) {
    if (n < kHvccFixed || r[0] != 1) return false;
    info.codecs = HevcCodecs(r);
    const unsigned arrays = r[22];
    size_t at = kHvccFixed;
    bool sized = false;
    for (unsigned a = 0; a < arrays; ++a) {
        if (n - at < 3) return false;
        // The upper two bits are not part of the type: an array byte of 0xA1 is type 33, an SPS.
        const uint8_t type = r[at] & 0x3F;
        const unsigned count = unsigned{r[at + 1]} << 8 | r[at + 2];
        at += 3;
        for (unsigned i = 0; i < count; ++i) {
            if (n - at < 2) return false;
            const size_t length = size_t{r[at]} << 8 | r[at + 1];
            at += 2;
            if (n - at < length) return false;
            // The first SPS that parses sets the size; one that does not parse is passed over and
            // the next is tried.
            if (type == kHevcNalSps && !sized) sized = HevcSpsSize(r + at, length, info);
            at += length;
        }
    }
    return sized;
}

// uvlc() of the AV1 specification (4.10.3).
uint32_t Uvlc(BitReader& bits) {
    // Two zeros, a one and then the bits 01 give 1 + 3 = 4. The one caller drops the value and
    // needs just the move past the code.
    int zeros = 0;
    while (bits.Bit() == 0) {
        if (!bits.ok() || ++zeros >= 32) return 0;
    }
    return zeros == 0 ? 0 : bits.Bits(zeros) + ((1u << zeros) - 1);
}

// The maximum frame size of an AV1 sequence header OBU's payload (5.5).
bool Av1SequenceSize(const uint8_t* p, size_t n, VideoConfigInfo& info) {
    // The size has no fixed position: each optional field ahead of it must be skipped by its exact
    // width, or the size is read from the wrong bits.
    BitReader bits(p, n, BitReader::Bytes::Plain);
    bits.Skip(3);  // seq_profile
    bits.Skip(1);  // still_picture
    const bool reduced = bits.Bit() != 0;
    if (reduced) {
        bits.Skip(5);  // seq_level_idx[0]
    } else {
        bool decoderModel = false;
        unsigned bufferDelayLength = 0;
        if (bits.Bit() != 0) {                // timing_info_present_flag
            bits.Skip(64);                    // num_units_in_display_tick, time_scale
            if (bits.Bit() != 0) Uvlc(bits);  // equal_picture_interval
            decoderModel = bits.Bit() != 0;
            if (decoderModel) {
                // Stored less one, so 1 to 32 bits; the operating points below need it to know how
                // wide their delay fields are.
                bufferDelayLength = bits.Bits(5) + 1;
                bits.Skip(32 + 5 + 5);  // decoding tick, removal and presentation time lengths
            }
        }
        const bool displayDelay = bits.Bit() != 0;
        const unsigned points = bits.Bits(5) + 1;
        for (unsigned i = 0; i < points; ++i) {
            bits.Skip(12);                       // operating_point_idc
            // The tier bit is present only for level indexes above 7.
            if (bits.Bits(5) > 7) bits.Skip(1);  // seq_level_idx, seq_tier
            if (decoderModel && bits.Bit() != 0) {
                // Two delays of that length and one flag: a length of 10 skips 21 bits.
                bits.Skip(2 * static_cast<int>(bufferDelayLength) + 1);
            }
            if (displayDelay && bits.Bit() != 0) bits.Skip(4);
        }
    }
    // The header first says how many bits each dimension takes, then gives each less one. For a
    // width of 1920 the field holds 10, so 11 bits are read, 1919, and 1 is added.
    const int widthBits = static_cast<int>(bits.Bits(4)) + 1;
    const int heightBits = static_cast<int>(bits.Bits(4)) + 1;
    const uint32_t width = bits.Bits(widthBits) + 1;
    const uint32_t height = bits.Bits(heightBits) + 1;
    // Checked before `info` is touched: zeros read past the end would otherwise turn into a size
    // of 1.
    if (!bits.ok()) return false;
    info.width = width;
    info.height = height;
    return true;
}

// av01.PROFILE.LEVEL{M|H}.DEPTH, and the size from the sequence header
// among the configuration OBUs.
bool ReadAv1c(const uint8_t* r, size_t n, VideoConfigInfo& info) {
    // The top bit of the first byte is a marker that must be set; the version bits below it are
    // not looked at.
    if (n < kAv1cFixed || (r[0] & 0x80) == 0) return false;
    const unsigned profile = r[1] >> 5, level = r[1] & 0x1F;
    const bool high = (r[2] & 0x40) != 0, twelve = (r[2] & 0x20) != 0;
    const unsigned depth = twelve ? 12 : high ? 10 : 8;
    // Bytes 1 and 2 of 0x04 and 0x00 give profile 0, level 4, main tier and 8 bits:
    // "av01.0.04M.08".
    info.codecs = "av01." + std::to_string(profile) + "." + TwoDigits(level) +
                  ((r[2] & 0x80) != 0 ? "H" : "M") + "." + TwoDigits(depth);
    for (size_t at = kAv1cFixed; at < n;) {
        const uint8_t header = r[at];
        const uint8_t type = (header >> 3) & 0x0F;
        size_t pos = at + 1 + ((header & 0x04) != 0 ? 1 : 0);
        // An OBU without a size field runs to the end of the record.
        size_t length = n - pos;
        if ((header & 0x02) != 0) {  // obu_has_size_field: leb128
            length = 0;
            // Seven bits per byte, lowest first, in at most eight bytes: 0x96 0x01 is 22 + (1 <<
            // 7) = 150.
            for (int i = 0;; ++i) {
                if (pos >= n || i == 8) return false;
                const uint8_t b = r[pos++];
                length |= size_t{b & 0x7Fu} << (7 * i);
                if ((b & 0x80) == 0) break;
            }
        }
        // An extension flag on the last byte puts `pos` past `n` and makes `n - pos` wrap, so
        // `pos` is tested first.
        if (pos > n || length > n - pos) return false;
        if (type == kObuSequenceHeader) return Av1SequenceSize(r + pos, length, info);
        // `pos` is beyond `at` even for an empty OBU, so the loop always moves on.
        at = pos + length;
    }
    return false;
}

// vp09.PROFILE.LEVEL.DEPTH from the record after its version and flags.
bool ReadVpcc(const uint8_t* r, size_t n, VideoConfigInfo& info) {
    if (n < kVpccSize || r[0] != 1) return false;
    // The depth is the upper half of byte 6: 0x82 gives "08".
    info.codecs = "vp09." + TwoDigits(r[4]) + "." + TwoDigits(r[5]) + "." + TwoDigits(r[6] >> 4);
    return true;
}

}  // namespace

namespace {

struct CodecNames {
    VideoCodec codec;
    const char *fourCc, *name, *id;
};
constexpr CodecNames kCodecs[] = {
    {VideoCodec::H264, "avc1", "H.264", "h264"},
    {VideoCodec::Hevc, "hvc1", "H.265/HEVC", "hevc"},
    {VideoCodec::Av1, "av01", "AV1", "av1"},
    {VideoCodec::Vp9, "vp09", "VP9", "vp9"},
};

const CodecNames& NamesOf(VideoCodec codec) {
    for (const CodecNames& c : kCodecs) {
        if (c.codec == codec) return c;
    }
    // The table has a row for each enumerator, so this answers only for a value outside the enum.
    return kCodecs[0];
}

}  // namespace

const char* FourCc(VideoCodec codec) { return NamesOf(codec).fourCc; }
const char* CodecName(VideoCodec codec) { return NamesOf(codec).name; }
const char* CodecId(VideoCodec codec) { return NamesOf(codec).id; }

// Compares four bytes at `p`, which the caller must have. H.264 is not among those tried, so
// "avc1" returns false; `codec` is left alone on false.
bool VideoCodecOfFourCc(const uint8_t* p, VideoCodec& codec) {
    for (VideoCodec c : {VideoCodec::Hevc, VideoCodec::Av1, VideoCodec::Vp9}) {
        if (std::memcmp(p, FourCc(c), 4) == 0) {
            codec = c;
            return true;
        }
    }
    return false;
}

uint32_t FourCcNumber(const char* fourCc) {
    uint32_t v = 0;
    // The first character ends up highest: "hvc1" is 0x68766331. The cast keeps a character above
    // 0x7F from sign-extending over the others.
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(fourCc[i]);
    return v;
}

bool ReadVideoConfig(VideoCodec codec, const uint8_t* record, size_t size, VideoConfigInfo& info) {
    // Clears what an earlier record left, so a VP9 record reports size 0 and not the size of the
    // one before.
    info = VideoConfigInfo{};
    switch (codec) {
        case VideoCodec::Hevc:
            return ReadHvcc(record, size, info);
        case VideoCodec::Av1:
            return ReadAv1c(record, size, info);
        case VideoCodec::Vp9:
            return ReadVpcc(record, size, info);
        case VideoCodec::H264:
            break;
    }
    return false;
}

// The uncompressed header of a VP9 frame (VP9 bitstream 6.2), as far as
// the frame size of a key frame.
bool Vp9FrameSize(const uint8_t* frame, size_t size, uint32_t& width, uint32_t& height) {
    BitReader bits(frame, size, BitReader::Bytes::Plain);
    if (bits.Bits(2) != 2) return false;  // frame_marker
    const uint32_t low = bits.Bit();
    // The low bit of the profile comes first: bits 1 then 0 mean profile 1.
    const uint32_t profile = bits.Bit() << 1 | low;
    if (profile == 3) bits.Skip(1);
    if (bits.Bit() != 0) return false;  // show_existing_frame
    if (bits.Bit() != 0) return false;  // frame_type: not a key frame
    bits.Skip(2);                       // show_frame, error_resilient_mode
    if (bits.Bits(24) != kVp9SyncCode) return false;
    if (profile >= 2) bits.Skip(1);  // ten_or_twelve_bit
    const uint32_t colorSpace = bits.Bits(3);
    // RGB has no color_range bit and no subsampling bits, just one reserved bit in profiles 1 and
    // 3.
    if (colorSpace != kVp9ColorSpaceRgb) {
        bits.Skip(1);                                    // color_range
        if (profile == 1 || profile == 3) bits.Skip(3);  // subsampling, reserved
    } else if (profile == 1 || profile == 3) {
        bits.Skip(1);
    }
    // Both are stored less one, so 1279 means 1280. The width must be read first; the declarators
    // run in order.
    const uint32_t w = bits.Bits(16) + 1, h = bits.Bits(16) + 1;
    if (!bits.ok()) return false;
    width = w;
    height = h;
    return true;
}

bool ReadOpusHead(const uint8_t* head, size_t size, OpusConfig& config) {
    constexpr size_t kFixed = 19;
    // Just the upper half of the version byte has to be 0, so versions 0 to 15 are accepted.
    if (size < kFixed || std::memcmp(head, "OpusHead", 8) != 0 || (head[8] >> 4) != 0) {
        return false;
    }
    config.channels = head[9];
    config.preSkip = static_cast<uint16_t>(head[10] | head[11] << 8);
    config.inputRate = uint32_t{head[12]} | uint32_t{head[13]} << 8 | uint32_t{head[14]} << 16 |
                       uint32_t{head[15]} << 24;
    config.gain = static_cast<int16_t>(head[16] | head[17] << 8);
    config.mappingFamily = head[18];
    // A config that is used again must not keep the mapping of an earlier head when this one is of
    // family 0.
    config.mapping.clear();
    if (config.mappingFamily != 0) {
        // Other families add two counts and one byte per channel: 6 channels need 19 + 2 + 6 = 27
        // bytes.
        if (size < kFixed + 2 + config.channels) return false;
        config.mapping.assign(head + kFixed, head + kFixed + 2 + config.channels);
    }
    return config.channels != 0;
}

uint32_t OpusPacketSamples(const uint8_t* packet, size_t size) {
    if (size == 0) return 0;
    const unsigned config = packet[0] >> 3;
    // SILK 10, 20, 40, 60 ms; hybrid 10, 20 ms; CELT 2.5, 5, 10, 20 ms.
    static const uint32_t kSilk[4] = {480, 960, 1920, 2880};
    static const uint32_t kCelt[4] = {120, 240, 480, 960};
    // Configurations 0 to 11 and 16 to 31 come in groups of four durations, 12 to 15 in pairs. A
    // first byte of 0xFC is configuration 31 with code 0: one frame of 960 samples, 20 ms.
    const uint32_t frame = config < 12   ? kSilk[config & 3]
                           : config < 16 ? (config & 1) != 0 ? 960 : 480
                                         : kCelt[config & 3];
    uint32_t frames = 1;
    switch (packet[0] & 3) {
        case 0:
            break;
        case 1:
        case 2:
            frames = 2;
            break;
        default:  // code 3: the count in the next byte
            // A code 3 packet without its count byte gives 0 samples, like an empty one.
            frames = size > 1 ? packet[1] & 0x3Fu : 0;
    }
    return frame * frames;
}

std::vector<uint8_t> Vp9Record(const Vp9Fields& f) {
    // Twelve bytes, the least ReadVpcc takes. Depth 8, subsampling 1 and limited range pack into
    // 0x82.
    return {1,  // version
            0,
            0,
            0,  // flags
            f.profile,
            f.level,
            static_cast<uint8_t>(f.bitDepth << 4 | (f.chromaSubsampling & 7) << 1 |
                                 (f.fullRange ? 1 : 0)),
            f.primaries,
            f.transfer,
            f.matrix,
            0,
            0};  // codecInitializationDataSize: none for VP9
}

uint8_t Vp9LevelFor(uint32_t width, uint32_t height) {
    // VP9's levels by their largest picture (luma samples).
    static const std::pair<uint64_t, uint8_t> kLevels[] = {
        {36864, 10},  {73728, 11},   {122880, 20},  {245760, 21},  {552960, 30},
        {983040, 31}, {2228224, 40}, {8912896, 50}, {35651584, 60}};
    const uint64_t samples = uint64_t{width} * height;
    // The first match wins, so the table must stay in ascending order. 1280x720 is 921600 samples,
    // level 31; 1920x1080 is 2073600, level 40. The frame rate plays no part.
    for (const auto& [most, level] : kLevels) {
        if (samples <= most) return level;
    }
    return 62;
}

// Gives the 19 bytes that ReadOpusHead needs at least, low byte first: a pre-skip of 312 (0x0138)
// is stored as 38 01.
std::vector<uint8_t> OpusHeadFor(uint8_t channels, uint16_t preSkip, uint32_t inputRate) {
    std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
    head.push_back(static_cast<uint8_t>(preSkip));
    head.push_back(static_cast<uint8_t>(preSkip >> 8));
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(inputRate >> (8 * i)));
    head.insert(head.end(), {0, 0, 0});  // output gain, mapping family 0
    return head;
}

std::vector<uint8_t> HevcRecord(const std::vector<uint8_t>& vps, const std::vector<uint8_t>& sps,
                                const std::vector<uint8_t>& pps) {
    HevcSps parsed;
    // An empty SPS is refused by ReadHevcSps through its size, before any byte is read.
    if (vps.empty() || pps.empty() || !ReadHevcSps(sps.data(), sps.size(), parsed)) return {};
    // general_profile_space .. general_level_idc: the 12 bytes after the
    // NAL unit header and the byte of ids and sub-layers, emulation
    // prevention bytes taken out.
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    // Same rule as BitReader, but collecting whole bytes: 2 of header, 1 of ids and 12 to copy
    // make 15.
    for (size_t i = 0; i < sps.size() && rbsp.size() < 15; ++i) {
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(sps[i]);
    }
    if (rbsp.size() < 15) return {};
    // Each of the three arrays costs 5 bytes besides its NAL unit: type, a 2-byte count and a
    // 2-byte length. The be:: calls check no bounds, so this sum must match what is written below.
    std::vector<uint8_t> record(kHvccFixed + 3 * 5 + vps.size() + sps.size() + pps.size());
    uint8_t* p = record.data();
    be::U8(p, 1);                                           // configurationVersion
    be::Bytes(p, rbsp.data() + 3, 12);                      // the general profile, tier, level
    be::U16(p, 0xF000);                                     // min_spatial_segmentation_idc 0
    be::U8(p, 0xFC);                                        // parallelismType 0 (unknown)
    be::U8(p, static_cast<uint8_t>(0xFC | parsed.chroma));  // chromaFormat
    be::U8(p, static_cast<uint8_t>(0xF8 | parsed.lumaDepthMinus8));    // bitDepthLumaMinus8
    be::U8(p, static_cast<uint8_t>(0xF8 | parsed.chromaDepthMinus8));  // bitDepthChromaMinus8
    be::U16(p, 0);                                                     // avgFrameRate: unknown
    // constantFrameRate 0, numTemporalLayers, temporalIdNested,
    // lengthSizeMinusOne 3
    be::U8(p, static_cast<uint8_t>((parsed.maxSubLayersMinus1 + 1) << 3 |
                                   (parsed.temporalIdNesting ? 4u : 0u) | 3u));
    be::U8(p, 3);  // numOfArrays
    for (const std::vector<uint8_t>* nal : {&vps, &sps, &pps}) {
        // array_completeness 0: sets may come in band too
        be::U8(p, static_cast<uint8_t>(HevcNalType(nal->data())));
        be::U16(p, 1);  // numNalus
        be::U16(p, static_cast<uint16_t>(nal->size()));
        // Copied with its emulation prevention bytes in place; a reader of the record takes them
        // out, as ReadHevcSps does.
        be::Bytes(p, nal->data(), nal->size());
    }
    return record;
}

}  // namespace flvtool
