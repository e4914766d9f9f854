/*
 * Cuts an H.264 Annex B stream into NAL units, groups those into access units, and reads the few
 * SPS and slice header fields needed for that and for picture size and timing. SplitAnnexB comes
 * first, and its list feeds GroupAccessUnits, which calls ParseSliceHeader to find where a new
 * picture starts. NAL units point into the input buffer, which must stay alive and unchanged while
 * they are used. The parsers return no value when the data is cut short or out of range.
 */
#include "h264.h"

#include "bit_reader.h"

namespace flvtool {

// Returns false if there is no start code or if a nonzero byte comes before the first one. True
// can still come with an empty list, when nothing but zeros follows the start codes.
bool SplitAnnexB(const uint8_t* data, size_t size, std::vector<NalUnit>& out) {
    out.clear();
    // Position just after each 00 00 01.
    size_t i = 0;
    size_t nalStart = 0;
    bool inNal = false;
    while (i + 3 <= size) {
        // A byte above 1 cannot be part of a start code, so none can begin at i, i + 1 or i + 2,
        // and all three positions are skipped.
        if (data[i + 2] > 1) {
            i += 3;
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (inNal) {
                // Zeros before a start code are padding or the first byte of a four-byte 00 00 00
                // 01. A NAL unit does not end in a zero byte, so trimming them loses no data.
                size_t end = i;
                while (end > nalStart && data[end - 1] == 0) --end;  // trailing zeros
                if (end > nalStart) out.push_back({data + nalStart, end - nalStart});
            } else {
                for (size_t k = 0; k < i; ++k) {
                    if (data[k] != 0) return false;  // garbage before the first start code
                }
            }
            inNal = true;
            nalStart = i + 3;
            i += 3;
            continue;
        }
        ++i;
    }
    if (!inNal) return false;
    size_t end = size;
    while (end > nalStart && data[end - 1] == 0) --end;
    if (end > nalStart) out.push_back({data + nalStart, end - nalStart});
    return true;
}

namespace {

bool IsSlice(uint8_t type) { return type == kNalSlice || type == kNalIdr; }

// NAL types that begin an access unit when they follow its slices.
bool OpensAccessUnit(uint8_t type) {
    return type == kNalSei || type == kNalSps || type == kNalPps || (type >= 14 && type <= 18);
}

}  // namespace

// The first NAL unit and each delimiter open a unit. Otherwise one opens only after a slice has
// been seen, so parameter sets stay with the picture they precede: SPS, PPS, IDR slice, P slice
// gives two units, the first with three NAL units.
std::vector<AccessUnit> GroupAccessUnits(const std::vector<NalUnit>& nalUnits) {
    std::vector<AccessUnit> units;
    bool haveSlice = false;  // the current access unit has a slice
    for (const NalUnit& nal : nalUnits) {
        const uint8_t type = nal.type();
        bool open = units.empty() || type == kNalAud;
        if (!open && haveSlice) {
            if (OpensAccessUnit(type)) {
                open = true;
            } else if (IsSlice(type)) {
                const auto header = ParseSliceHeader(nal.data, nal.size);
                // A slice starting at macroblock 0 begins a new picture; another value is a
                // further slice of the current one. A slice whose header cannot be read stays in
                // the current unit.
                open = header && header->firstMbInSlice == 0;
            }
        }
        if (open) {
            units.emplace_back();
            haveSlice = false;
        }
        units.back().nalUnits.push_back(nal);
        if (IsSlice(type)) haveSlice = true;
        if (type == kNalIdr) units.back().idr = true;
    }
    return units;
}

namespace {

// Reads the list only to move the reader past it. Once next becomes 0, no further deltas are coded
// and the loop reads nothing more.
void SkipScalingList(BitReader& r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            // delta_scale is -128..127 in a valid stream; any se(v) must
            // still not overflow.
            next = ((last + r.Se()) % 256 + 256) % 256;
            if (!r.ok()) return;
        }
        if (next != 0) last = next;
    }
}

// These profiles carry the chroma format and scaling fields in the SPS. A wrong answer here would
// shift all the fields read after them.
bool HasChromaInfo(uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Expects the NAL unit with its header byte and without a start code. Most fields have variable
// length, so even unused ones must be read, in exactly this order. Read errors are tested once,
// after the last field.
std::optional<SpsInfo> ParseSps(const uint8_t* nal, size_t size) {
    if (size < 4 || (nal[0] & 0x1F) != kNalSps) return std::nullopt;
    BitReader r(nal + 1, size - 1);
    const uint32_t profile = r.Bits(8);
    r.Skip(16);  // constraint flags, level_idc
    r.Ue();      // seq_parameter_set_id
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    if (HasChromaInfo(profile)) {
        chromaFormat = r.Ue();
        if (chromaFormat > 3) return std::nullopt;
        if (chromaFormat == 3) separatePlanes = r.Bit();
        r.Ue();         // bit_depth_luma_minus8
        r.Ue();         // bit_depth_chroma_minus8
        r.Bit();        // qpprime_y_zero_transform_bypass_flag
        if (r.Bit()) {  // seq_scaling_matrix_present_flag
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                // The first six lists are 4x4 with 16 entries, the others 8x8 with 64.
                if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.Ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.Ue();
    if (pocType == 0) {
        r.Ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.Bit();  // delta_pic_order_always_zero_flag
        r.Se();   // offset_for_non_ref_pic
        r.Se();   // offset_for_top_to_bottom_field
        const uint32_t cycle = r.Ue();
        // Bounds the loop below, whose count comes straight from the data.
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i) r.Se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    r.Ue();   // max_num_ref_frames
    r.Bit();  // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = r.Ue() + 1;
    const uint32_t heightMapUnits = r.Ue() + 1;
    const uint32_t frameMbsOnly = r.Bit();
    if (!frameMbsOnly) r.Bit();  // mb_adaptive_frame_field_flag
    r.Bit();                     // direct_8x8_inference_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Bit()) {
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    SpsInfo info;
    if (r.Bit()) {                             // vui_parameters_present_flag
        if (r.Bit()) {                         // aspect_ratio_info_present_flag
            if (r.Bits(8) == 255) r.Skip(32);  // Extended_SAR: sar_width, sar_height
        }
        if (r.Bit()) r.Bit();         // overscan_info_present_flag, overscan_appropriate_flag
        if (r.Bit()) {                // video_signal_type_present_flag
            r.Skip(4);                // video_format, video_full_range_flag
            if (r.Bit()) r.Skip(24);  // colour_primaries, transfer, matrix
        }
        if (r.Bit()) {  // chroma_loc_info_present_flag
            r.Ue();
            r.Ue();
        }
        if (r.Bit()) {  // timing_info_present_flag
            info.numUnitsInTick = r.Bits(32);
            info.timeScale = r.Bits(32);
        }
    }
    // This one test covers the reads above, so nothing derived from them may be returned before
    // it. The limit of 8192 units also keeps the sizes below small enough for 32 bits.
    if (!r.ok() || widthMbs > 8192 || heightMapUnits > 8192) return std::nullopt;

    // Cropping is counted in chroma samples (and in field pairs for
    // interlaced coding).
    const uint32_t chromaArrayType = separatePlanes ? 0 : chromaFormat;
    const uint32_t subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const uint32_t subHeight = chromaArrayType == 1 ? 2 : 1;
    const uint32_t cropUnitX = chromaArrayType == 0 ? 1 : subWidth;
    // Field coding doubles both the height and the crop unit. For 4:2:0 frames, 68 map units are
    // 1088 rows, and a bottom crop of 4 units of 2 leaves 1080. With fields, 34 map units also
    // give 1088, and 2 units of 4 leave 1080.
    const uint32_t cropUnitY = (chromaArrayType == 0 ? 1 : subHeight) * (2 - frameMbsOnly);
    const uint64_t width = uint64_t{widthMbs} * 16;
    const uint64_t height = uint64_t{2 - frameMbsOnly} * heightMapUnits * 16;
    // The sum is made in 64 bits, because two large crop values could wrap in 32 and slip past the
    // next test.
    const uint64_t cropX = uint64_t{cropUnitX} * (uint64_t{cropLeft} + cropRight);
    const uint64_t cropY = uint64_t{cropUnitY} * (uint64_t{cropTop} + cropBottom);
    // Refuses a crop that leaves no picture and keeps the subtractions from wrapping.
    if (cropX >= width || cropY >= height) return std::nullopt;
    info.width = static_cast<uint32_t>(width - cropX);
    info.height = static_cast<uint32_t>(height - cropY);
    return info;
}

std::optional<SliceHeader> ParseSliceHeader(const uint8_t* nal, size_t size) {
    if (size < 2) return std::nullopt;
    BitReader r(nal + 1, size - 1);
    SliceHeader h;
    h.firstMbInSlice = r.Ue();
    h.sliceType = r.Ue();
    // Slice types run from 0 to 9; 5 to 9 repeat 0 to 4 and add that all slices of the picture
    // share the type.
    if (!r.ok() || h.sliceType > 9) return std::nullopt;
    return h;
}

}  // namespace flvtool
