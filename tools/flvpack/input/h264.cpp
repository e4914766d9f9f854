/*
 * Cuts an H.264 byte stream into NAL units, groups these into access units, and reads parameter
 * sets and slice headers as far as picture size, timing and order need. Splitting copies nothing:
 * the NAL units point into the caller's buffer, which has to outlive them. A slice header's layout
 * depends on the PPS it names and the SPS that one names, so both must have gone through
 * ParameterSets::Add before ParseSliceOrder gets the slice. The parsers read in bitstream order,
 * and a field left out or read at the wrong width shifts all that follow.
 */
#include "input/h264.h"

#include "input/bit_reader.h"

namespace flvtool {

// A NAL unit is only known to end when the next start code or the end of the data is met, so each
// is pushed one step late. Empty input, or input without a start code, returns false.
bool SplitAnnexB(const uint8_t* data, size_t size, std::vector<NalUnit>& out) {
    out.clear();
    // Position just after each 00 00 01.
    size_t i = 0;
    size_t nalStart = 0;
    bool inNal = false;
    while (i + 3 <= size) {
        // A byte above 1 cannot be part of a start code, so none can begin at i, i + 1 or i + 2,
        // and all three are passed over at once.
        if (data[i + 2] > 1) {
            i += 3;
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (inNal) {
                size_t end = i;
                while (end > nalStart && data[end - 1] == 0) --end;  // trailing zeros
                if (end > nalStart) out.push_back({data + nalStart, end - nalStart});
            } else {
                // Zeros are allowed here: the first zero of a 4-byte start code lies before the 00
                // 00 01 that was matched.
                for (size_t k = 0; k < i; ++k) {
                    if (data[k] != 0) return false;  // garbage before the first start code
                }
            }
            inNal = true;
            nalStart = i + 3;
            i += 3;
            continue;
        }
        // The third byte is 0 or 1 here, so a start code may still begin one byte on: in 00 00 00
        // 01 the match comes at the second zero.
        ++i;
    }
    if (!inNal) return false;
    // No start code follows the last NAL unit, so it runs to the end of the data, less its
    // trailing zeros.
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

// Keeps state between calls, so use one splitter per stream. For SPS, PPS, IDR, slice, slice with
// first_mb_in_slice 0, 0 and 120 in the three slices, the SPS opens a unit, the PPS and IDR join
// it, the next slice opens a second and the last one joins that.
bool AccessUnitSplitter::Opens(const NalUnit& nal) {
    const uint8_t type = nal.type();
    bool open = first_ || type == kNalAud;
    if (!open && haveSlice_) {
        if (OpensAccessUnit(type)) {
            open = true;
        } else if (IsSlice(type)) {
            const auto header = ParseSliceHeader(nal.data, nal.size);
            // A slice whose header cannot be read stays in the current unit.
            open = header && header->firstMbInSlice == 0;
        }
    }
    first_ = false;
    // Cleared before it is set, so that a slice which opens a unit counts as the new unit's slice,
    // not the old one's.
    if (open) haveSlice_ = false;
    if (IsSlice(type)) haveSlice_ = true;
    return open;
}

std::vector<AccessUnit> GroupAccessUnits(const std::vector<NalUnit>& nalUnits) {
    std::vector<AccessUnit> units;
    AccessUnitSplitter splitter;
    for (const NalUnit& nal : nalUnits) {
        // The splitter opens a unit at the first NAL unit it is fed, so back() below has an
        // element.
        if (splitter.Opens(nal)) units.emplace_back();
        units.back().nalUnits.push_back(nal);
        if (nal.type() == kNalIdr) units.back().idr = true;
    }
    return units;
}

namespace {

// The list's values are dropped, but they have to be decoded to know how many there are: once next
// becomes 0, no more deltas are coded and the rest of the list repeats the last value. A first
// delta of -8 takes 8 to 0 and ends the reading after one code.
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

// hrd_parameters(): fields the muxer does not use.
void SkipHrdParameters(BitReader& r) {
    // The loop below stops after 32 entries or at the first failed read, so a nonsense count
    // cannot keep it running.
    const uint32_t count = r.Ue() + 1;  // cpb_cnt_minus1 + 1
    r.Skip(8);                          // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i < count && i < 32 && r.ok(); ++i) {
        r.Ue();   // bit_rate_value_minus1
        r.Ue();   // cpb_size_value_minus1
        r.Bit();  // cbr_flag
    }
    r.Skip(20);  // four 5-bit lengths and delays
}

// The profiles whose SPS carries chroma format, bit depths and scaling matrices after its id. For
// the others ParseSps reads none of these and keeps chroma format 1 (4:2:0).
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

// Fields that are not kept are still read, to reach those behind them. Range checks return at
// once, while running out of data is noticed later through r.ok(), before any result is returned.
std::optional<SpsInfo> ParseSps(const uint8_t* nal, size_t size) {
    if (size < 4 || (nal[0] & 0x1F) != kNalSps) return std::nullopt;
    BitReader r(nal + 1, size - 1);
    const uint32_t profile = r.Bits(8);
    r.Skip(16);  // constraint flags, level_idc
    SpsInfo info;
    info.id = r.Ue();  // seq_parameter_set_id
    // ParameterSets::Add indexes its 32-entry tables with this id unchecked, so the limit has to
    // hold here.
    if (info.id > 31) return std::nullopt;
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
            // The first six lists are 4x4 (16 values), the rest 8x8 (64 values); 4:4:4 has six of
            // the latter instead of two.
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (r.Bit()) SkipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    info.log2MaxFrameNum = r.Ue() + 4;  // log2_max_frame_num_minus4
    // ParseSliceOrder takes this as the number of bits in frame_num, and log2MaxPocLsb likewise
    // for the picture order count.
    if (info.log2MaxFrameNum > 16) return std::nullopt;
    info.pocType = r.Ue();
    if (info.pocType == 0) {
        info.log2MaxPocLsb = r.Ue() + 4;  // log2_max_pic_order_cnt_lsb_minus4
        if (info.log2MaxPocLsb > 16) return std::nullopt;
    } else if (info.pocType == 1) {
        info.deltaPicOrderAlwaysZero = r.Bit();
        info.offsetForNonRefPic = r.Se();
        info.offsetForTopToBottomField = r.Se();
        const uint32_t cycle = r.Ue();  // num_ref_frames_in_pic_order_cnt_cycle
        // Bounds the loop and the vector it fills before anything is allocated.
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i) info.offsetForRefFrame.push_back(r.Se());
    } else if (info.pocType != 2) {
        return std::nullopt;
    }
    r.Ue();   // max_num_ref_frames
    r.Bit();  // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = r.Ue() + 1;
    const uint32_t heightMapUnits = r.Ue() + 1;
    const uint32_t frameMbsOnly = r.Bit();
    info.frameMbsOnly = frameMbsOnly != 0;
    if (!frameMbsOnly) r.Bit();  // mb_adaptive_frame_field_flag
    r.Bit();                     // direct_8x8_inference_flag
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.Bit()) {
        cropLeft = r.Ue();
        cropRight = r.Ue();
        cropTop = r.Ue();
        cropBottom = r.Ue();
    }
    // The verdict for an SPS without VUI; with one, it is taken again after the timing fields.
    bool coreOk = r.ok();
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
        const bool timing = r.Bit();  // timing_info_present_flag
        if (timing) {
            // Kept as coded, zeros included; both stay 0 when the stream states no timing.
            info.numUnitsInTick = r.Bits(32);
            info.timeScale = r.Bits(32);
        }
        // Everything up to here is needed; what follows only informs, and
        // some encoders cut the VUI short.
        coreOk = r.ok();
        if (timing) r.Bit();  // fixed_frame_rate_flag
        const bool nalHrd = r.Bit();
        if (nalHrd) SkipHrdParameters(r);
        const bool vclHrd = r.Bit();
        if (vclHrd) SkipHrdParameters(r);
        // Present once if either HRD block is, not once for each.
        if (nalHrd || vclHrd) r.Bit();  // low_delay_hrd_flag
        r.Bit();                        // pic_struct_present_flag
        if (r.Bit()) {                  // bitstream_restriction_flag
            r.Bit();                    // motion_vectors_over_pic_boundaries_flag
            r.Ue();                     // max_bytes_per_pic_denom
            r.Ue();                     // max_bits_per_mb_denom
            r.Ue();                     // log2_max_mv_length_horizontal
            r.Ue();                     // log2_max_mv_length_vertical
            const uint32_t reorder = r.Ue();
            const uint32_t buffering = r.Ue();
            // A VUI cut short (some encoders end the SPS early) tells
            // nothing: only values read in full count.
            if (r.ok() && reorder <= 16 && buffering <= 16) {
                info.maxNumReorderFrames = reorder;
                info.maxDecFrameBuffering = buffering;
            }
        }
    }
    // 8192 macroblocks are 131072 pixels, which keeps the sizes below well inside 32 bits.
    if (!coreOk || widthMbs > 8192 || heightMapUnits > 8192) return std::nullopt;

    // Cropping is counted in chroma samples (and in field pairs for
    // interlaced coding).
    const uint32_t chromaArrayType = separatePlanes ? 0 : chromaFormat;
    info.chromaArrayType = chromaArrayType;
    info.separateColourPlane = separatePlanes;
    const uint32_t subWidth = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const uint32_t subHeight = chromaArrayType == 1 ? 2 : 1;
    const uint32_t cropUnitX = chromaArrayType == 0 ? 1 : subWidth;
    // Map units cover two macroblock rows when fields are allowed, so both the height and the
    // vertical crop unit double. Progressive 4:2:0 with 68 units is 1088 lines, and a bottom crop
    // of 4 times 2 leaves 1080. Interlaced, 34 units also give 1088, and a crop of 2 times 4
    // leaves 1080.
    const uint32_t cropUnitY = (chromaArrayType == 0 ? 1 : subHeight) * (2 - frameMbsOnly);
    const uint64_t width = uint64_t{widthMbs} * 16;
    const uint64_t height = uint64_t{2 - frameMbsOnly} * heightMapUnits * 16;
    // Widened before adding, so that huge crop values cannot wrap round and pass the check below.
    const uint64_t cropX = uint64_t{cropUnitX} * (uint64_t{cropLeft} + cropRight);
    const uint64_t cropY = uint64_t{cropUnitY} * (uint64_t{cropTop} + cropBottom);
    // Keeps the subtractions from going below zero and refuses a picture with nothing left.
    if (cropX >= width || cropY >= height) return std::nullopt;
    info.width = static_cast<uint32_t>(width - cropX);
    info.height = static_cast<uint32_t>(height - cropY);
    return info;
}

// Reads the two fields that come before the PPS id, so it works without any parameter sets. The
// NAL type is not checked: the caller has to pass a slice.
std::optional<SliceHeader> ParseSliceHeader(const uint8_t* nal, size_t size) {
    if (size < 2) return std::nullopt;
    BitReader r(nal + 1, size - 1);
    SliceHeader h;
    h.firstMbInSlice = r.Ue();
    h.sliceType = r.Ue();
    // Types 5 to 9 mean the same as 0 to 4, with the promise that the whole picture is of that
    // type.
    if (!r.ok() || h.sliceType > 9) return std::nullopt;
    return h;
}

std::optional<PpsInfo> ParsePps(const uint8_t* nal, size_t size) {
    if (size < 2 || (nal[0] & 0x1F) != kNalPps) return std::nullopt;
    BitReader r(nal + 1, size - 1);
    PpsInfo p;
    p.id = r.Ue();
    p.spsId = r.Ue();
    // The PPS id indexes a 256-entry table in ParameterSets::Add, and the SPS id is looked up when
    // a slice is parsed.
    if (p.id > 255 || p.spsId > 31) return std::nullopt;
    r.Bit();  // entropy_coding_mode_flag
    p.bottomFieldPicOrderInFramePresent = r.Bit();
    const uint32_t sliceGroups = r.Ue() + 1;  // num_slice_groups_minus1 + 1
    if (sliceGroups > 8) return std::nullopt;
    if (sliceGroups > 1) {
        // Flexible macroblock ordering (Baseline only): the map is skipped.
        const uint32_t mapType = r.Ue();
        // Type 1 matches no branch because it has no further fields.
        if (mapType == 0) {
            for (uint32_t i = 0; i < sliceGroups; ++i) r.Ue();  // run_length_minus1
        } else if (mapType == 2) {
            for (uint32_t i = 0; i + 1 < sliceGroups; ++i) {
                r.Ue();  // top_left
                r.Ue();  // bottom_right
            }
        } else if (mapType >= 3 && mapType <= 5) {
            r.Bit();  // slice_group_change_direction_flag
            r.Ue();   // slice_group_change_rate_minus1
        } else if (mapType == 6) {
            const uint32_t units = r.Ue() + 1;  // pic_size_in_map_units_minus1 + 1
            // Limits how long the loop over the map can run.
            if (units > (1u << 20)) return std::nullopt;
            // The smallest width that can number all groups: 5 groups need 3 bits, 2 need 1.
            int bits = 0;
            while ((1u << bits) < sliceGroups) ++bits;
            for (uint32_t i = 0; i < units && r.ok(); ++i) r.Skip(bits);  // slice_group_id
        } else if (mapType > 6) {
            return std::nullopt;
        }
    }
    // The counts a slice uses unless it overrides them; ParseSliceOrder walks the weight tables by
    // them.
    p.numRefIdxL0DefaultActive = r.Ue() + 1;
    p.numRefIdxL1DefaultActive = r.Ue() + 1;
    if (p.numRefIdxL0DefaultActive > 32 || p.numRefIdxL1DefaultActive > 32) return std::nullopt;
    p.weightedPred = r.Bit();
    p.weightedBipredIdc = r.Bits(2);
    r.Se();   // pic_init_qp_minus26
    r.Se();   // pic_init_qs_minus26
    r.Se();   // chroma_qp_index_offset
    r.Bit();  // deblocking_filter_control_present_flag
    r.Bit();  // constrained_intra_pred_flag
    p.redundantPicCntPresent = r.Bit();
    if (!r.ok()) return std::nullopt;
    return p;
}

// Parses before storing, so a malformed set leaves an earlier one with the same id in place. A
// good one replaces both the parsed form and the bytes, which are copied and do not depend on the
// caller's buffer. Other NAL types return false.
bool ParameterSets::Add(const NalUnit& nal) {
    if (nal.type() == kNalSps) {
        const auto sps = ParseSps(nal.data, nal.size);
        if (!sps) return false;
        sps_[sps->id] = *sps;
        spsBytes_[sps->id].assign(nal.data, nal.data + nal.size);
        return true;
    }
    if (nal.type() == kNalPps) {
        const auto pps = ParsePps(nal.data, nal.size);
        if (!pps) return false;
        pps_[pps->id] = *pps;
        ppsBytes_[pps->id].assign(nal.data, nal.data + nal.size);
        return true;
    }
    return false;
}

// Null for an unknown id, including the 256 of ParseSlicePpsId. The pointer leads into the table,
// so a later Add with the same id changes what it shows.
const PpsInfo* ParameterSets::pps(uint32_t id) const {
    return id < pps_.size() && pps_[id] ? &*pps_[id] : nullptr;
}

const SpsInfo* ParameterSets::sps(uint32_t id) const {
    return id < sps_.size() && sps_[id] ? &*sps_[id] : nullptr;
}

uint32_t ParseSlicePpsId(const NalUnit& nal) {
    if (nal.size < 2) return 256;
    BitReader r(nal.data + 1, nal.size - 1);
    r.Ue();  // first_mb_in_slice
    r.Ue();  // slice_type
    const uint32_t id = r.Ue();
    return r.ok() && id <= 255 ? id : 256;
}

namespace {

// ref_pic_list_modification() for one list.
void SkipRefPicListModification(BitReader& r) {
    if (!r.Bit()) return;  // ref_pic_list_modification_flag
    // Ends at idc 3; the cap of 100 stops the loop when a damaged header never gives it.
    for (int i = 0; i < 100 && r.ok(); ++i) {
        const uint32_t idc = r.Ue();  // modification_of_pic_nums_idc
        if (idc == 3) return;
        r.Ue();  // abs_diff_pic_num_minus1 or long_term_pic_num
    }
}

// pred_weight_table() for `count` references of one list.
void SkipWeights(BitReader& r, uint32_t count, bool chroma) {
    // Each reference has a flag and, if set, a weight and an offset for luma, then the same for
    // chroma with a pair for each of Cb and Cr.
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        if (r.Bit()) {  // luma_weight_flag
            r.Se();
            r.Se();
        }
        if (chroma && r.Bit()) {  // chroma_weight_flag
            for (int j = 0; j < 4; ++j) r.Se();
        }
    }
}

}  // namespace

// The wanted fields lie at both ends of the header: mmco5 comes last, so reference lists and
// weights have to be walked through to reach it.
std::optional<SliceOrder> ParseSliceOrder(const NalUnit& nal, const ParameterSets& sets) {
    if (nal.size < 2) return std::nullopt;
    SliceOrder o;
    o.nalRefIdc = static_cast<uint8_t>(nal.data[0] >> 5 & 3);
    o.idr = nal.type() == kNalIdr;
    BitReader r(nal.data + 1, nal.size - 1);
    r.Ue();                                 // first_mb_in_slice
    const uint32_t sliceType = r.Ue() % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
    o.ppsId = r.Ue();
    const PpsInfo* pps = sets.pps(o.ppsId);
    const SpsInfo* sps = pps != nullptr ? sets.sps(pps->spsId) : nullptr;
    // Also covers a missing PPS, since sps is null then; both pointers are valid from here on.
    if (!r.ok() || sps == nullptr) return std::nullopt;
    if (sps->separateColourPlane) r.Skip(2);  // colour_plane_id
    o.frameNum = r.Bits(static_cast<int>(sps->log2MaxFrameNum));
    if (!sps->frameMbsOnly) {
        o.fieldPic = r.Bit();
        if (o.fieldPic) o.bottomField = r.Bit();
    }
    if (o.idr) r.Ue();  // idr_pic_id
    if (sps->pocType == 0) {
        o.pocLsb = r.Bits(static_cast<int>(sps->log2MaxPocLsb));
        // Only a whole frame carries the bottom field's offset; a single field has its own order
        // count.
        if (pps->bottomFieldPicOrderInFramePresent && !o.fieldPic) o.deltaPocBottom = r.Se();
    } else if (sps->pocType == 1 && !sps->deltaPicOrderAlwaysZero) {
        o.deltaPoc[0] = r.Se();
        if (pps->bottomFieldPicOrderInFramePresent && !o.fieldPic) o.deltaPoc[1] = r.Se();
    }
    if (pps->redundantPicCntPresent) r.Ue();  // redundant_pic_cnt
    const bool b = sliceType == 1, p = sliceType == 0 || sliceType == 3;
    if (b) r.Bit();  // direct_spatial_mv_pred_flag
    // The PPS defaults hold for this slice unless the override flag is set.
    uint32_t l0 = pps->numRefIdxL0DefaultActive, l1 = pps->numRefIdxL1DefaultActive;
    if (p || b) {
        if (r.Bit()) {  // num_ref_idx_active_override_flag
            l0 = r.Ue() + 1;
            if (b) l1 = r.Ue() + 1;
        }
        // An override comes straight from the slice, so it needs the same limit as the PPS
        // defaults before it drives SkipWeights.
        if (l0 > 32 || l1 > 32) return std::nullopt;
        SkipRefPicListModification(r);
        if (b) SkipRefPicListModification(r);
    }
    // Explicit weights only: for B slices, weighted_bipred_idc 2 derives them from picture
    // distances, and no table is coded.
    if ((pps->weightedPred && p) || (pps->weightedBipredIdc == 1 && b)) {
        r.Ue();  // luma_log2_weight_denom
        // False for monochrome and for separately coded planes, where no chroma weights are
        // present.
        const bool chroma = sps->chromaArrayType != 0;
        if (chroma) r.Ue();  // chroma_log2_weight_denom
        SkipWeights(r, l0, chroma);
        if (b) SkipWeights(r, l1, chroma);
    }
    if (o.nalRefIdc != 0) {  // dec_ref_pic_marking()
        if (o.idr) {
            r.Skip(2);         // no_output_of_prior_pics_flag, long_term_reference_flag
        } else if (r.Bit()) {  // adaptive_ref_pic_marking_mode_flag
            // Operations run until a 0, each with its own operands: 3 reads two values, 5 reads
            // none.
            for (int i = 0; i < 100 && r.ok(); ++i) {
                const uint32_t op = r.Ue();  // memory_management_control_operation
                if (op == 0) break;
                if (op == 5) o.mmco5 = true;
                if (op == 1 || op == 3) r.Ue();  // difference_of_pic_nums_minus1
                if (op == 2) r.Ue();             // long_term_pic_num
                if (op == 3 || op == 6) r.Ue();  // long_term_frame_idx
                if (op == 4) r.Ue();             // max_long_term_frame_idx_plus1
            }
        }
    }
    // A header that ran out anywhere is refused whole, as the fields read after that point mean
    // nothing.
    if (!r.ok()) return std::nullopt;
    return o;
}

}  // namespace flvtool
