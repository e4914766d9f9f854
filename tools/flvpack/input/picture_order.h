// Presentation order of an H.264 stream that carries no timestamps (Annex B):
// picture order counts computed as a decoder computes them (H.264 8.2.1,
// pic_order_cnt_type 0, 1 and 2), then presentation and decoding times for
// pictures that come at a constant frame rate.
#ifndef FLVPACK_TOOLS_INPUT_PICTURE_ORDER_H
#define FLVPACK_TOOLS_INPUT_PICTURE_ORDER_H

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "input/h264.h"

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

// The reorder depth that pictures need: the largest number of pictures
// that precede one in decoding order and follow it in presentation order
// (what the VUI's max_num_reorder_frames states), within runs between
// resets.
uint32_t ReorderDepth(const std::vector<DecodedPicture>& pictures);

// Presentation order as a decoder's output process gives it: a picture is
// shown when more than `depth` pictures wait, the one with the smallest
// count first; a reset shows every waiting picture first. Pictures are
// added in decoding order and come out, still in decoding order, once
// their presentation index is known. With `depth` at least the stream's
// reorder depth, no picture is shown before it is decoded `depth` frames
// late: index >= decoding index - depth.
class Reorderer {
public:
    explicit Reorderer(uint32_t depth) : depth_(depth) {}
    uint32_t depth() const { return depth_; }
    void Add(const DecodedPicture& picture);
    void Finish();  // the end of the stream: every waiting picture is shown
    // The presentation index of the oldest picture not yet taken, once known.
    bool Ready() const { return !index_.empty() && index_.front() != kUnknown; }
    uint64_t Take();

private:
    static constexpr uint64_t kUnknown = ~uint64_t{0};
    void ShowSmallest();

    uint32_t depth_;
    uint64_t taken_ = 0;  // decoding index of index_.front()
    uint64_t shown_ = 0;  // presentation indices given so far
    uint64_t decoded_ = 0;
    std::vector<std::pair<int64_t, uint64_t>> waiting_;  // (count, decoding index)
    std::deque<uint64_t> index_;                         // by decoding index, from taken_
};

}  // namespace flvtool

#endif
