/*
 * Lays a batch out as spans over shared tag memory and the framing's own small buffers. Open
 * resets the counters and can reserve an empty span, Add appends tags and sums their bytes, and
 * the chunked End fills the reserved span once that sum is known. The next Open reuses the
 * buffers, so the earlier batch must have been sent by then.
 */
#include "serve/framing/http_framing.h"

#include <algorithm>
#include <cstring>

#include "output/flv_stream.h"

namespace flvtool {

void FlvFraming::Open(const std::string* head, const uint8_t* control, size_t controlSize,
                      bool framed) {
    count_ = 0;
    bodySize_ = 0;
    tags_ = 0;
    if (head != nullptr) Push(reinterpret_cast<const uint8_t*>(head->data()), head->size());
    if (controlSize > 0) {
        std::copy(control, control + controlSize, controlOut_.begin());
        Push(controlOut_.data(), controlSize);
    }
    framingAt_ = count_;
    if (framed) Push(nullptr, 0);
}

void FlvFraming::DropFramingSpan() {
    // Later spans move down one place; when the reserved span is the last, nothing moves and only
    // the count drops.
    std::copy(spans_.begin() + static_cast<std::ptrdiff_t>(framingAt_ + 1),
              spans_.begin() + static_cast<std::ptrdiff_t>(count_),
              spans_.begin() + static_cast<std::ptrdiff_t>(framingAt_));
    --count_;
}

void FlvFraming::Add(const uint8_t* tag, size_t size, bool header, uint32_t ms) {
    bodySize_ += size;
    if (header) {
        Push(tag, size);
    } else {
        // Each tag gets its own slot because earlier spans still point at theirs; the shared tag
        // is not modified.
        std::array<uint8_t, 11>& head = heads_[tags_];
        std::memcpy(head.data(), tag, head.size());
        SetTagTime(head.data(), ms);
        Push(head.data(), head.size());
        Push(tag + head.size(), size - head.size());
    }
    ++tags_;
}

void ChunkedFraming::End() {
    if (bodySize_ == 0) {
        // The head alone: no empty chunk, which would end the body.
        DropFramingSpan();
        return;
    }
    // The chunk's size in hex, then CRLF (written by hand: this is once
    // per write of every viewer).
    static const char kHex[] = "0123456789abcdef";
    char digits[16];
    size_t n = 0;
    // Digits come out lowest first and are reversed below: 300 gives c, 2, 1, so the line reads
    // 12c.
    for (size_t v = bodySize_; v != 0; v >>= 4) digits[n++] = kHex[v & 15];
    for (size_t i = 0; i < n; ++i) chunkLine_[i] = digits[n - 1 - i];
    chunkLine_[n++] = '\r';
    chunkLine_[n++] = '\n';
    spans_[framingAt_] = WireSpan{reinterpret_cast<const uint8_t*>(chunkLine_), n};
    Push(reinterpret_cast<const uint8_t*>("\r\n"), 2);
}

WireSpan ChunkedFraming::Ending() {
    static const char kLastChunk[] = "0\r\n\r\n";
    return WireSpan{reinterpret_cast<const uint8_t*>(kLastChunk), 5};
}

}  // namespace flvtool
