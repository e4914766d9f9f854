// A viewer's queue of shared tags: a ring that grows to the largest queue
// the viewer has needed and then stays, so that delivering a tag to a
// viewer that keeps up allocates nothing (a std::deque allocates a block
// every few dozen tags and frees one at the other end).
#ifndef FLVPACK_TOOLS_SERVE_TAG_QUEUE_H
#define FLVPACK_TOOLS_SERVE_TAG_QUEUE_H

#include <cstddef>
#include <utility>
#include <vector>

#include "serve/stream/live_tag.h"

namespace flvtool {

class TagQueue {
public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const TagPtr& operator[](size_t i) const { return ring_[(head_ + i) & mask()]; }
    TagPtr& operator[](size_t i) { return ring_[(head_ + i) & mask()]; }
    const TagPtr& front() const { return (*this)[0]; }

    void push_back(TagPtr tag) {
        if (size_ == ring_.size()) Grow();
        ring_[(head_ + size_) & mask()] = std::move(tag);
        ++size_;
    }
    TagPtr pop_front() {
        TagPtr t = std::move(ring_[head_]);
        head_ = (head_ + 1) & mask();
        --size_;
        return t;
    }
    void clear() {
        while (size_ > 0) pop_front();
        head_ = 0;
    }
    // Keeps the tags for which keep(tag) holds, in order.
    template <typename Keep>
    void Filter(Keep keep) {
        size_t out = 0;
        for (size_t i = 0; i < size_; ++i) {
            TagPtr& t = (*this)[i];
            if (!keep(t)) {
                t.reset();
                continue;
            }
            if (out != i) (*this)[out] = std::move(t);
            ++out;
        }
        size_ = out;
    }

private:
    size_t mask() const { return ring_.size() - 1; }
    void Grow() {
        std::vector<TagPtr> bigger(ring_.empty() ? 64 : ring_.size() * 2);
        for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
        ring_.swap(bigger);
        head_ = 0;
    }

    std::vector<TagPtr> ring_;  // a power of two in size
    size_t head_ = 0, size_ = 0;
};

}  // namespace flvtool

#endif
