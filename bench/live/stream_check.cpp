/*
 * Takes a response apart in nested layers, each a state machine that keeps its place in members,
 * so a call may end at any byte. Feed collects the response head, removes the chunked coding if
 * the head announced it, and hands what is left to Flv. Flv walks the file header, then tag
 * header, body and trailing size over and over. A frame is matched to the source and reported to
 * the sink after its trailing size has been verified. The first failure fills error_, and Feed
 * returns false from then on.
 */
#include "stream_check.h"

#include <algorithm>
#include <cstring>

namespace livebench {

namespace {
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | Be24(p + 1); }
// Returns -1 for a byte that is no hex digit. Setting bit 0x20 folds 'A' to 'a'; it comes after
// the digit test because it would also turn control byte 0x10 into '0'.
int Hex(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

bool StreamCheck::Feed(const uint8_t* p, size_t n, FrameSink& sink) {
    if (!error_.empty()) return false;
    // Http moves p and n past the head, so body bytes in the same piece carry on below. If the
    // head is still incomplete, n is 0 here and the call succeeds.
    if (http_ == Http::Head && !Http(p, n)) return false;
    if (!chunked_) return n == 0 || Flv(p, n, sink);
    // The chunked coding: SIZE[;ext] CRLF DATA CRLF ...
    while (n > 0) {
        switch (chunk_) {
            case Chunk::Size: {
                const int d = Hex(*p);
                if (d >= 0) {
                    // Tested before the multiplication, so the value stays below 2^45 and cannot
                    // wrap. The digits "1a" give 1, then 1 * 16 + 10 = 26.
                    if (chunkLeft_ > (1ull << 40)) return Fail("chunk size out of range");
                    chunkLeft_ = chunkLeft_ * 16 + static_cast<uint64_t>(d);
                    sawDigit_ = true;
                } else if (sawDigit_ && (*p == '\r' || *p == ';')) {
                    // From here to the line feed everything is ignored, extensions included.
                    chunk_ = Chunk::SizeLine;
                } else {
                    return Fail("bad chunk size");
                }
                ++p, --n;
                break;
            }
            case Chunk::SizeLine:
                if (*p == '\n') {
                    if (chunkLeft_ == 0) return Fail("the body ended (last chunk)");
                    chunk_ = Chunk::Data;
                }
                ++p, --n;
                break;
            case Chunk::Data: {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, n));
                // Chunk boundaries mean nothing to Flv: a tag may span several chunks, and one
                // chunk may hold several tags.
                if (!Flv(p, take, sink)) return false;
                p += take, n -= take, chunkLeft_ -= take;
                if (chunkLeft_ == 0) chunk_ = Chunk::DataCr;
                break;
            }
            case Chunk::DataCr:
                if (*p != '\r') return Fail("no CRLF after a chunk");
                chunk_ = Chunk::DataLf;
                ++p, --n;
                break;
            case Chunk::DataLf:
                if (*p != '\n') return Fail("no CRLF after a chunk");
                chunk_ = Chunk::Size;
                // The next size must bring a digit of its own. chunkLeft_ is already 0, as Data
                // was left on that condition.
                sawDigit_ = false;
                ++p, --n;
                break;
        }
    }
    return true;
}

// Goes byte by byte to stop exactly after the blank line, leaving the first body bytes to the
// caller through the references.
bool StreamCheck::Http(const uint8_t*& p, size_t& n) {
    while (n > 0) {
        head_.push_back(static_cast<char>(*p++));
        --n;
        if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
            if (head_.compare(0, 12, "HTTP/1.1 200") != 0 &&
                head_.compare(0, 12, "HTTP/1.0 200") != 0)
                return Fail("response: " + head_.substr(0, head_.find('\r')));
            std::string lower = head_;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
            http_ = Http::Body;
            return true;
        }
        if (head_.size() > 8192) return Fail("response head over 8 KiB");
    }
    return true;
}

// have_ counts the bytes of the current header or trailing size held in gather_, across calls. It
// has to be 0 whenever such a field begins.
bool StreamCheck::Flv(const uint8_t* p, size_t n, FrameSink& sink) {
    while (n > 0) {
        switch (flv_) {
            case Flv::FileHeader: {
                // "FLV", version 1, flags, header size 9, PreviousTagSize0 0.
                const size_t take = std::min(n, size_t{13} - have_);
                std::memcpy(gather_ + have_, p, take);
                have_ += take, p += take, n -= take;
                if (have_ < 13) break;
                // The flags in gather_[4] are not compared.
                if (std::memcmp(gather_, "FLV\x01", 4) != 0 || Be32(gather_ + 5) != 9 ||
                    Be32(gather_ + 9) != 0)
                    return Fail("bad FLV header");
                have_ = 0;
                flv_ = Flv::TagHeader;
                break;
            }
            case Flv::TagHeader: {
                // A sequence header is a video tag too, so the sink can be called several times
                // before its first Frame; the latest call is the one that counts.
                if (have_ == 0 && firstFrame_ < 0 && *p == kFlvTagVideo) {
                    // Perhaps the first key frame: known when its header is
                    // complete; the time taken is this byte's.
                    sink.FirstKeyByte();
                }
                const size_t take = std::min(n, kFlvTagHeaderSize - have_);
                std::memcpy(gather_ + have_, p, take);
                have_ += take, p += take, n -= take;
                if (have_ == kFlvTagHeaderSize && !TagHeaderDone(sink)) return false;
                break;
            }
            case Flv::Body: {
                const size_t take = std::min<size_t>(n, size_ - bodyAt_);
                if (!BodyBytes(p, take)) return false;
                p += take, n -= take;
                // BodyBytes has advanced bodyAt_ by the bytes taken.
                if (bodyAt_ == size_) {
                    flv_ = Flv::Previous;
                    have_ = 0;
                }
                break;
            }
            case Flv::Previous: {
                const size_t take = std::min(n, size_t{4} - have_);
                std::memcpy(gather_ + have_, p, take);
                have_ += take, p += take, n -= take;
                if (have_ < 4) break;
                // The size counts the tag header as well: a body of 100 bytes is followed by 111.
                if (Be32(gather_) != kFlvTagHeaderSize + size_)
                    return Fail("PreviousTagSize does not match");
                if (!TagDone(sink)) return false;
                have_ = 0;
                flv_ = Flv::TagHeader;
                break;
            }
        }
    }
    return true;
}

bool StreamCheck::TagHeaderDone(FrameSink&) {
    type_ = gather_[0];
    size_ = Be24(gather_ + 1);
    // The fourth time byte holds the top bits: 00 03 E8 then 01 is 0x010003E8, or 16778216 ms.
    time_ = Be24(gather_ + 4) | uint32_t(gather_[7]) << 24;
    if (type_ != kFlvTagAudio && type_ != kFlvTagVideo && type_ != kFlvTagScript)
        return Fail("tag type " + std::to_string(type_));
    if (Be24(gather_ + 8) != 0) return Fail("StreamID not 0");
    if (size_ > (1u << 22)) return Fail("tag of " + std::to_string(size_) + " bytes");
    // first_ is not cleared between tags, so a shorter body would be judged by bytes of an earlier
    // one.
    if (type_ == kFlvTagVideo && size_ < 5) return Fail("video tag under 5 bytes");
    bodyAt_ = 0;
    tailLen_ = 0;
    nalLeft_ = 0;
    nalLenHave_ = 0;
    flv_ = size_ ? Flv::Body : Flv::Previous;
    have_ = 0;
    return true;
}

bool StreamCheck::BodyBytes(const uint8_t* p, size_t n) {
    // The first five bytes, kept.
    while (n > 0 && bodyAt_ < 5) {
        first_[bodyAt_++] = *p++;
        --n;
        // These bytes enter the tail window too, so a short body still yields a key from all it
        // has.
        if (tailLen_ < kFrameKeyBytes)
            tail_[tailLen_++] = first_[bodyAt_ - 1];
        else {
            std::memmove(tail_, tail_ + 1, kFrameKeyBytes - 1);
            tail_[kFrameKeyBytes - 1] = first_[bodyAt_ - 1];
        }
    }
    if (n == 0) return true;
    // A rolling window of the last bytes.
    if (n >= kFrameKeyBytes) {
        std::memcpy(tail_, p + n - kFrameKeyBytes, kFrameKeyBytes);
        tailLen_ = kFrameKeyBytes;
    } else {
        // Keeps just enough old bytes to fill the window. If it held 8 and 3 arrived, the newest 5
        // would move to the front and the 3 follow.
        const size_t keep = std::min(tailLen_, kFrameKeyBytes - n);
        std::memmove(tail_, tail_ + tailLen_ - keep, keep);
        std::memcpy(tail_ + keep, p, n);
        tailLen_ = keep + n;
    }
    // In an AVC video frame (AVC packet type 1), 4-byte NAL unit lengths
    // that must end exactly at the end of the body.
    if (type_ == kFlvTagVideo && !Enhanced() && first_[1] == 1) {
        const uint8_t* q = p;
        size_t m = n;
        while (m > 0) {
            if (nalLeft_ == 0) {
                nalLen_[nalLenHave_++] = *q++;
                --m;
                if (nalLenHave_ == 4) {
                    nalLeft_ = Be32(nalLen_);
                    nalLenHave_ = 0;
                    if (nalLeft_ == 0) return Fail("a NAL unit of 0 bytes");
                    // bodyAt_ does not yet include this piece; n - m is what the walk has used of
                    // it. With size_ 105, bodyAt_ 5 and n 100, the first length leaves 105 - 5 - 4
                    // = 96 bytes, so 97 is refused.
                    if (nalLeft_ > size_ - bodyAt_ - (n - m))
                        return Fail("a NAL unit past its tag");
                }
            } else {
                const size_t take = std::min<size_t>(m, nalLeft_);
                q += take, m -= take, nalLeft_ -= static_cast<uint32_t>(take);
            }
        }
    }
    bodyAt_ += static_cast<uint32_t>(n);
    return true;
}

// Script tags, sequence headers and end-of-sequence tags return before the time check and leave
// lastTime_ alone.
bool StreamCheck::TagDone(FrameSink& sink) {
    if (type_ == kFlvTagScript) return true;
    const int track = type_ == kFlvTagVideo ? 0 : 1;
    // AAC's sequence header; Opus's (enhanced audio's SequenceStart).
    if (type_ == kFlvTagAudio && size_ >= 2 && (first_[1] == 0 || first_[0] == 0x90)) return true;
    if (type_ == kFlvTagVideo && VideoPacket() == 0) {
        // Set by the sequence header of an enhanced codec as well.
        haveAvcHeader_ = true;
        return true;
    }
    if (type_ == kFlvTagVideo && VideoPacket() == 2) return true;  // end of sequence
    // Equal times pass, and the initial -1 lets a track start at 0.
    if (static_cast<int64_t>(time_) < lastTime_[track])
        return Fail(std::string(track ? "audio" : "video") + " time went back from " +
                    std::to_string(lastTime_[track]) + " to " + std::to_string(time_));
    lastTime_[track] = time_;
    if (type_ == kFlvTagAudio) return true;
    if (VideoPacket() != 1) return Fail("video packet type " + std::to_string(VideoPacket()));
    // Two stray bytes after the last unit, for example, leave nalLenHave_ at 2.
    if (nalLeft_ != 0 || nalLenHave_ != 0) return Fail("the NAL units do not fill the video tag");
    const int frame = source_.Frame(FrameKey(tail_, tailLen_));
    if (frame < 0) return Fail("a video frame that is not the source's");
    // The mask drops the enhanced bit: 0x17 and 0x91 both give frame type 1, while 0x27 gives 2.
    const bool key = ((first_[0] >> 4) & 0x07) == 1;
    if (key != source_.frameKey[static_cast<size_t>(frame)])
        return Fail("frame " + std::to_string(frame) + ": key-frame flag not the source's");
    if (firstFrame_ < 0) {
        if (!haveAvcHeader_) return Fail("a frame before the AVC sequence header");
        if (!key) return Fail("the first frame is not a key frame");
        firstFrame_ = frame;
    } else if (frame <= lastFrame_) {
        return Fail("frame " + std::to_string(frame) + " after frame " +
                    std::to_string(lastFrame_));
    } else if (frame != lastFrame_ + 1) {
        if (!key) return Fail("a skip to frame " + std::to_string(frame) + ", not a key frame");
        // Going from frame 10 to key frame 15 adds 4.
        skipped_ += static_cast<uint64_t>(frame - lastFrame_ - 1);
    }
    lastFrame_ = frame;
    ++frames_;
    sink.Frame(frame, key);
    return true;
}

}  // namespace livebench
