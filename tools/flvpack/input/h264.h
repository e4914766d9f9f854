// What the muxer needs from an H.264 stream: NAL units of an Annex B byte
// stream grouped into access units, and from the parameter sets and slice
// headers the picture size, the frame rate and the slice types.
#ifndef FLVPACK_TOOLS_INPUT_H264_H
#define FLVPACK_TOOLS_INPUT_H264_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flvtool {

enum NalType : uint8_t {
    kNalSlice = 1,
    kNalIdr = 5,
    kNalSei = 6,
    kNalSps = 7,
    kNalPps = 8,
    kNalAud = 9,
};

struct NalUnit {
    const uint8_t* data;  // NAL header byte first, no start code
    size_t size;
    uint8_t type() const { return data[0] & 0x1F; }
};

// Splits an Annex B byte stream at its 3- and 4-byte start codes. Bytes
// before the first start code are an error (returns false); zero bytes
// in front of a start code (trailing_zero_8bits) are dropped, and so are
// empty NAL units.
bool SplitAnnexB(const uint8_t* data, size_t size, std::vector<NalUnit>& out);

struct AccessUnit {
    std::vector<NalUnit> nalUnits;
    bool idr = false;
};

// Where access units begin: an AUD always opens a new one; SEI, SPS, PPS
// (and the reserved types 14-18) after a slice, and a slice whose
// first_mb_in_slice is 0 after a slice, open a new one too.
class AccessUnitSplitter {
public:
    // Fed every NAL unit in order: whether it is the first of a new unit.
    bool Opens(const NalUnit& nal);

private:
    bool first_ = true;
    bool haveSlice_ = false;  // the current access unit has a slice
};

std::vector<AccessUnit> GroupAccessUnits(const std::vector<NalUnit>& nalUnits);

struct SpsInfo {
    uint32_t id = 0;     // seq_parameter_set_id
    uint32_t width = 0;  // after frame cropping
    uint32_t height = 0;
    // VUI timing: frame rate = timeScale / (2 * numUnitsInTick), when present.
    uint32_t numUnitsInTick = 0;
    uint32_t timeScale = 0;

    // What slice headers and picture order counts need.
    uint32_t chromaArrayType = 1;
    bool separateColourPlane = false;
    uint32_t log2MaxFrameNum = 4;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsb = 4;            // type 0
    bool deltaPicOrderAlwaysZero = false;  // type 1
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    std::vector<int32_t> offsetForRefFrame;
    bool frameMbsOnly = true;
    // VUI bitstream_restriction: the decoder's reorder depth, when present.
    std::optional<uint32_t> maxNumReorderFrames;
    std::optional<uint32_t> maxDecFrameBuffering;
};

// Parses a sequence parameter set NAL unit (header byte first). Returns
// nothing when it is malformed.
std::optional<SpsInfo> ParseSps(const uint8_t* nal, size_t size);

struct PpsInfo {
    uint32_t id = 0;  // pic_parameter_set_id
    uint32_t spsId = 0;
    bool bottomFieldPicOrderInFramePresent = false;
    bool redundantPicCntPresent = false;
    bool weightedPred = false;
    uint32_t weightedBipredIdc = 0;
    uint32_t numRefIdxL0DefaultActive = 1;
    uint32_t numRefIdxL1DefaultActive = 1;
};

std::optional<PpsInfo> ParsePps(const uint8_t* nal, size_t size);

// slice_type of a slice NAL unit (0-9; 1 and 6 are B), first_mb_in_slice.
struct SliceHeader {
    uint32_t firstMbInSlice;
    uint32_t sliceType;
    bool isB() const { return sliceType % 5 == 1; }
};
std::optional<SliceHeader> ParseSliceHeader(const uint8_t* nal, size_t size);

// The slice header fields that the picture order count depends on; needs
// the active parameter sets.
struct SliceOrder {
    uint8_t nalRefIdc = 0;
    bool idr = false;
    uint32_t ppsId = 0;
    uint32_t frameNum = 0;
    bool fieldPic = false;
    bool bottomField = false;
    uint32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    int32_t deltaPoc[2] = {0, 0};
    bool mmco5 = false;  // memory_management_control_operation 5
};
// The parameter sets seen so far, by id (SPS 0-31, PPS 0-255).
class ParameterSets {
public:
    // Takes an SPS or PPS NAL unit; false when it is malformed.
    bool Add(const NalUnit& nal);
    const PpsInfo* pps(uint32_t id) const;
    const SpsInfo* sps(uint32_t id) const;
    // The NAL units as they came (header byte first), empty when not seen.
    const std::vector<uint8_t>& spsBytes(uint32_t id) const { return spsBytes_[id & 31]; }
    const std::vector<uint8_t>& ppsBytes(uint32_t id) const { return ppsBytes_[id & 255]; }

private:
    std::vector<std::optional<SpsInfo>> sps_ = std::vector<std::optional<SpsInfo>>(32);
    std::vector<std::optional<PpsInfo>> pps_ = std::vector<std::optional<PpsInfo>>(256);
    std::vector<std::vector<uint8_t>> spsBytes_ = std::vector<std::vector<uint8_t>>(32);
    std::vector<std::vector<uint8_t>> ppsBytes_ = std::vector<std::vector<uint8_t>>(256);
};

// pic_parameter_set_id of a slice (256, which names no set, when malformed).
uint32_t ParseSlicePpsId(const NalUnit& nal);

// Nothing when the slice is malformed or names a parameter set not seen.
std::optional<SliceOrder> ParseSliceOrder(const NalUnit& nal, const ParameterSets& sets);

}  // namespace flvtool

#endif
