// Checks one viewer's HTTP-FLV stream as it arrives, in pieces of any
// size, without holding a tag: the response head, the chunked coding (or
// a body that ends at close), the FLV header, every tag header and its
// PreviousTagSize, the NAL unit lengths inside each video body, and each
// frame against the source (known by its tail: frames only forward, a
// skip lands on a key frame, the first frame is a key frame after a
// sequence header), times monotonic per track.
#ifndef FLVPACK_BENCH_LIVE_STREAM_CHECK_H
#define FLVPACK_BENCH_LIVE_STREAM_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "flv_source.h"

namespace livebench {

class StreamCheck {
public:
    explicit StreamCheck(const FlvSource& source) : source_(source) {}

    // Called for each video frame as its last byte arrives.
    struct FrameSink {
        virtual void Frame(int index, bool key) = 0;
        virtual void FirstKeyByte() = 0;  // the first key frame's tag began
    };

    // False once the stream is broken; error() says how.
    bool Feed(const uint8_t* p, size_t n, FrameSink& sink);
    const std::string& error() const { return error_; }
    bool started() const { return firstFrame_ >= 0; }
    uint64_t framesSkipped() const { return skipped_; }
    uint64_t frames() const { return frames_; }

private:
    bool Http(const uint8_t*& p, size_t& n);
    bool Flv(const uint8_t* p, size_t n, FrameSink& sink);
    bool TagHeaderDone(FrameSink& sink);
    bool BodyBytes(const uint8_t* p, size_t n);
    bool TagDone(FrameSink& sink);
    bool Fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    const FlvSource& source_;
    std::string error_;

    // HTTP
    enum class Http { Head, Body } http_ = Http::Head;
    std::string head_;
    bool chunked_ = false;
    enum class Chunk { Size, SizeLine, Data, DataCr, DataLf } chunk_ = Chunk::Size;
    uint64_t chunkLeft_ = 0;
    bool sawDigit_ = false;

    // FLV
    enum class Flv { FileHeader, TagHeader, Body, Previous } flv_ = Flv::FileHeader;
    uint8_t gather_[16];
    size_t have_ = 0;
    uint8_t type_ = 0;
    uint32_t size_ = 0, bodyAt_ = 0, time_ = 0;
    uint8_t first_[5];  // the body's first bytes: frame type, packet type, CTS
    // Enhanced RTMP video (HEVC, AV1, VP9): IsExHeader | FrameType << 4 |
    // PacketType, then a FourCC. Its PacketType in AVC's numbers: 0 the
    // sequence header, 1 a frame (CodedFrames, CodedFramesX), 2 the end.
    bool Enhanced() const { return (first_[0] & 0x80) != 0; }
    int VideoPacket() const {
        if (!Enhanced()) return first_[1];
        const int type = first_[0] & 0x0F;
        return type == 3 ? 1 : type;
    }
    uint8_t tail_[kFrameKeyBytes];
    size_t tailLen_ = 0;
    uint32_t nalLeft_ = 0;  // of the NAL unit being read
    uint8_t nalLen_[4];
    size_t nalLenHave_ = 0;
    bool haveAvcHeader_ = false;
    int firstFrame_ = -1, lastFrame_ = -1;
    int64_t lastTime_[2] = {-1, -1};
    uint64_t skipped_ = 0, frames_ = 0;
};

}  // namespace livebench

#endif
