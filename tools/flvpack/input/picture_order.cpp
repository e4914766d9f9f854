/*
 * Turns slice header fields into picture order counts and those counts into presentation indices.
 * PocCounter computes one count per picture from state left by the pictures before it, so it must
 * see them in decoding order. ReorderDepth measures how many pictures have to be held back, and
 * Reorderer holds that many, numbering the smallest count whenever one too many waits. Its index_
 * runs in decoding order while waiting_ is searched by count; taken_ links the two.
 */
#include "input/picture_order.h"

#include <algorithm>
#include <numeric>

namespace flvtool {

PocCounter::Poc PocCounter::Next(const SliceOrder& s, const SpsInfo& sps) {
    Poc poc;
    const bool topOnly = s.fieldPic && !s.bottomField;
    const bool bottomOnly = s.fieldPic && s.bottomField;
    int64_t msb = 0;
    int64_t frameNumOffset = 0;
    if (sps.pocType == 0) {
        if (s.idr) {
            prevMsb_ = 0;
            prevLsb_ = 0;
        }
        const int64_t maxLsb = int64_t{1} << sps.log2MaxPocLsb;
        const int64_t lsb = s.pocLsb;
        msb = prevMsb_;
        // The lsb wraps, so a jump of half its range or more means a wrap. With maxLsb 16, going
        // from 14 to 2 is a drop of 12, so msb grows by 16 and the count is 18.
        if (lsb < prevLsb_ && prevLsb_ - lsb >= maxLsb / 2) {
            msb = prevMsb_ + maxLsb;
        } else if (lsb > prevLsb_ && lsb - prevLsb_ > maxLsb / 2) {
            msb = prevMsb_ - maxLsb;
        }
        poc.top = msb + lsb;
        poc.bottom = bottomOnly ? msb + lsb : poc.top + s.deltaPocBottom;
    } else {
        const int64_t maxFrameNum = int64_t{1} << sps.log2MaxFrameNum;
        if (s.idr) {
            frameNumOffset = 0;
        } else if (prevFrameNum_ > s.frameNum) {
            frameNumOffset = prevFrameNumOffset_ + maxFrameNum;
        } else {
            frameNumOffset = prevFrameNumOffset_;
        }
        if (sps.pocType == 1) {
            const auto cycle = static_cast<int64_t>(sps.offsetForRefFrame.size());
            int64_t absFrameNum = cycle != 0 ? frameNumOffset + s.frameNum : 0;
            if (s.nalRefIdc == 0 && absFrameNum > 0) --absFrameNum;
            int64_t expected = 0;
            if (absFrameNum > 0) {
                const int64_t perCycle = std::accumulate(sps.offsetForRefFrame.begin(),
                                                         sps.offsetForRefFrame.end(), int64_t{0});
                // With offsets {2, 4} and absFrameNum 5, two full cycles give 12 and inCycle 0
                // adds 2, so expected is 14.
                const int64_t cycles = (absFrameNum - 1) / cycle;
                const int64_t inCycle = (absFrameNum - 1) % cycle;
                expected = cycles * perCycle;
                for (int64_t i = 0; i <= inCycle; ++i) expected += sps.offsetForRefFrame[size_t(i)];
            }
            if (s.nalRefIdc == 0) expected += sps.offsetForNonRefPic;
            if (!s.fieldPic) {
                poc.top = expected + s.deltaPoc[0];
                poc.bottom = poc.top + sps.offsetForTopToBottomField + s.deltaPoc[1];
            } else if (topOnly) {
                poc.top = poc.bottom = expected + s.deltaPoc[0];
            } else {
                poc.top = poc.bottom = expected + sps.offsetForTopToBottomField + s.deltaPoc[0];
            }
        } else {
            const int64_t n = 2 * (frameNumOffset + s.frameNum);
            // Doubling leaves an odd count free for non-reference pictures: frame 3 at offset 0
            // gets 6 as a reference, otherwise 5.
            const int64_t temp = s.idr ? 0 : s.nalRefIdc == 0 ? n - 1 : n;
            poc.top = poc.bottom = temp;
        }
    }
    poc.value = topOnly ? poc.top : bottomOnly ? poc.bottom : std::min(poc.top, poc.bottom);
    poc.reset = s.idr || s.mmco5;
    if (s.mmco5) {
        // Counts start again from this picture (8.2.1: tempPicOrderCnt).
        const int64_t temp = poc.value;
        poc.top -= temp;
        poc.bottom -= temp;
        poc.value = 0;
    }
    // Must follow the subtraction above, since after operation 5 the rebased top becomes the next
    // prevLsb_.
    Remember(s, poc, msb, frameNumOffset);
    return poc;
}

void PocCounter::Remember(const SliceOrder& s, const Poc& poc, int64_t msb,
                          int64_t frameNumOffset) {
    // Type 1 and 2 follow every picture; after memory management control
    // operation 5 the picture counts as frame_num 0 at offset 0.
    prevFrameNumOffset_ = s.mmco5 ? 0 : frameNumOffset;
    prevFrameNum_ = s.mmco5 ? 0 : s.frameNum;
    // Type 0 follows reference pictures only.
    if (s.nalRefIdc == 0) return;
    if (s.mmco5) {
        prevMsb_ = 0;
        prevLsb_ = s.fieldPic && s.bottomField ? 0 : poc.top;
    } else {
        prevMsb_ = msb;
        prevLsb_ = s.pocLsb;
    }
}

uint32_t ReorderDepth(const std::vector<DecodedPicture>& pictures) {
    uint32_t depth = 0;
    size_t runStart = 0;
    for (size_t k = 0; k < pictures.size(); ++k) {
        // Counts from before a reset are not comparable with later ones, so the comparison
        // restarts here.
        if (pictures[k].reset) runStart = k;
        uint32_t later = 0;
        for (size_t j = runStart; j < k; ++j) later += pictures[j].poc > pictures[k].poc ? 1u : 0u;
        depth = std::max(depth, later);
    }
    return depth;
}

void Reorderer::ShowSmallest() {
    // Pairs compare by count, then decoding index, so equal counts are shown in decoding order.
    auto smallest = std::min_element(waiting_.begin(), waiting_.end());
    index_[smallest->second - taken_] = shown_++;
    waiting_.erase(smallest);
}

// At depth 1, counts 0, 4, 2 followed by Finish get the indices 0, 2, 1.
void Reorderer::Add(const DecodedPicture& picture) {
    if (picture.reset) {
        while (!waiting_.empty()) ShowSmallest();
    }
    waiting_.emplace_back(picture.poc, decoded_++);
    index_.push_back(kUnknown);
    while (waiting_.size() > depth_) ShowSmallest();
}

void Reorderer::Finish() {
    while (!waiting_.empty()) ShowSmallest();
}

// Call only when Ready() is true: an empty deque has no front, and an unnumbered picture would
// yield kUnknown.
uint64_t Reorderer::Take() {
    const uint64_t index = index_.front();
    index_.pop_front();
    ++taken_;
    return index;
}

}  // namespace flvtool
