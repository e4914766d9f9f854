// The HTTP framings of a viewer's FLV stream: a body that ends when the
// connection closes (HTTP/1.0, which knows no chunks), and HTTP/1.1 chunks,
// one per batch, so that the end of the stream (the last chunk) is told
// apart from a lost connection.
//
// Each tag goes out as the viewer's own 11-byte tag header (its time on
// the viewer's timeline) followed by the shared body and PreviousTagSize.
#ifndef FLVPACK_TOOLS_SERVE_HTTP_FRAMING_H
#define FLVPACK_TOOLS_SERVE_HTTP_FRAMING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "serve/framing/viewer_framing.h"

namespace flvtool {

// FLV tags one after another: what the HTTP framings and WebSocket's share.
// The batch's framing span (a chunk line, a frame header), when it has one,
// comes before its tags; `bodySize` counts the tags' bytes.
class FlvFraming : public ViewerFraming {
public:
    void Add(const uint8_t* tag, size_t size, bool header, uint32_t ms) override;
    WireSpan* spans() override { return spans_.data(); }
    size_t count() const override { return count_; }

protected:
    static constexpr size_t kMaxSpans = 2 * kMaxBatch + 4;
    // Starts a batch: the head, a control frame of `control` bytes (copied
    // out of the way of the next one), and a place for the framing span.
    void Open(const std::string* head, const uint8_t* control, size_t controlSize, bool framed);
    void Push(const uint8_t* data, size_t size) { spans_[count_++] = WireSpan{data, size}; }
    // A batch without tags has no framing (no empty chunk, which would end
    // the body; no empty frame): its span goes.
    void DropFramingSpan();

    size_t count_ = 0;
    size_t framingAt_ = 0;  // the framing span's index, when framed
    size_t bodySize_ = 0;
    size_t tags_ = 0;
    std::array<WireSpan, kMaxSpans> spans_{};
    std::array<std::array<uint8_t, 11>, kMaxBatch> heads_{};

private:
    std::array<uint8_t, 2 + 125> controlOut_{};
};

class UntilCloseFraming : public FlvFraming {
public:
    void Begin(const std::string* head) override { Open(head, nullptr, 0, false); }
    void End() override {}
    bool controlWaiting() const override { return false; }
    WireSpan Ending() override { return WireSpan{nullptr, 0}; }
};

class ChunkedFraming : public FlvFraming {
public:
    void Begin(const std::string* head) override { Open(head, nullptr, 0, true); }
    void End() override;
    bool controlWaiting() const override { return false; }
    WireSpan Ending() override;

private:
    char chunkLine_[20] = {};  // up to 16 hex digits and CRLF
};

}  // namespace flvtool

#endif
