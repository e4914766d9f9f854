// What the muxer needs from an H.264 stream: NAL units of an Annex B byte
// stream grouped into access units, and from the parameter sets and slice
// headers the picture size, the frame rate and the slice types.
#ifndef FLVPACK_TOOLS_H264_H
#define FLVPACK_TOOLS_H264_H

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

// Groups NAL units into access units: an AUD always opens a new one; SEI,
// SPS, PPS (and the reserved types 14-18) after a slice, and a slice whose
// first_mb_in_slice is 0 after a slice, open a new one too.
std::vector<AccessUnit> GroupAccessUnits(const std::vector<NalUnit>& nalUnits);

struct SpsInfo {
    uint32_t width = 0;  // after frame cropping
    uint32_t height = 0;
    // VUI timing: frame rate = timeScale / (2 * numUnitsInTick), when present.
    uint32_t numUnitsInTick = 0;
    uint32_t timeScale = 0;
};

// Parses a sequence parameter set NAL unit (header byte first). Returns
// nothing when it is malformed.
std::optional<SpsInfo> ParseSps(const uint8_t* nal, size_t size);

// slice_type of a slice NAL unit (0-9; 1 and 6 are B), first_mb_in_slice.
struct SliceHeader {
    uint32_t firstMbInSlice;
    uint32_t sliceType;
    bool isB() const { return sliceType % 5 == 1; }
};
std::optional<SliceHeader> ParseSliceHeader(const uint8_t* nal, size_t size);

}  // namespace flvtool

#endif
