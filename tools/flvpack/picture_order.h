// Presentation order of an H.264 stream that carries no timestamps (Annex B):
// picture order counts computed as a decoder computes them (H.264 8.2.1,
// pic_order_cnt_type 0, 1 and 2), then presentation and decoding times for
// pictures that come at a constant frame rate.
#ifndef FLVPACK_TOOLS_PICTURE_ORDER_H
#define FLVPACK_TOOLS_PICTURE_ORDER_H

#include <cstdint>
#include <vector>

#include "h264.h"

namespace flvtool {

// The picture order count of each picture, fed in decoding order. A picture
// is a frame or one field; `Next` gives its PicOrderCnt (the smaller of the
// two field counts for a frame). After an IDR or a picture with
// memory_management_control_operation 5 the counts start again: such a
// picture reports `reset` and its count relative to the new start.
class PocCounter {
public:
    struct Poc {
        int64_t top = 0, bottom = 0;
        int64_t value = 0;  // of the picture: a field's own, a frame's smaller one
        bool reset = false;
    };
    Poc Next(const SliceOrder& slice, const SpsInfo& sps);

private:
    void Remember(const SliceOrder& slice, const Poc& poc, int64_t msb, int64_t frameNumOffset);

    // Type 0: the previous reference picture's PicOrderCntMsb and lsb.
    int64_t prevMsb_ = 0;
    int64_t prevLsb_ = 0;
    // Types 1 and 2: the previous picture's FrameNumOffset and frame_num.
    int64_t prevFrameNumOffset_ = 0;
    int64_t prevFrameNum_ = 0;
};

// One tag's worth of video in decoding order: its picture order count and
// whether the counts started again at it.
struct DecodedPicture {
    int64_t poc = 0;
    bool reset = false;
};

// Presentation index of each picture (0 = first shown) and the decoding
// delay in frames: the smallest that leaves no picture shown before it is
// decoded, and at least `signalledDelay` (the VUI's reorder depth; 0 when
// absent). A picture decoded as k-th and shown as p-th has decoding time
// (k - delay) and presentation time p, in frame durations.
struct PresentationOrder {
    std::vector<uint64_t> index;
    uint32_t delay = 0;
};
PresentationOrder OrderForPresentation(const std::vector<DecodedPicture>& pictures,
                                       uint32_t signalledDelay);

}  // namespace flvtool

#endif
