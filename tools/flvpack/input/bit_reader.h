// Reads the bits of an H.264 or HEVC RBSP: emulation prevention bytes
// (00 00 03) removed on the fly, Exp-Golomb codes; or, `Plain`, bits as
// they are (AV1's and VP9's headers have no emulation prevention).
// Reading past the end sets a flag and yields zeros, so parsers check
// `ok()` once at the end.
#ifndef FLVPACK_TOOLS_INPUT_BIT_READER_H
#define FLVPACK_TOOLS_INPUT_BIT_READER_H

#include <cstddef>
#include <cstdint>

namespace flvtool {

class BitReader {
public:
    enum class Bytes { Rbsp, Plain };
    BitReader(const uint8_t* data, size_t size, Bytes bytes = Bytes::Rbsp)
        : data_(data), size_(size), rbsp_(bytes == Bytes::Rbsp) {}

    uint32_t Bit() {
        if (bit_ == 0 && !LoadByte()) {
            overrun_ = true;
            return 0;
        }
        --bit_;
        return (current_ >> bit_) & 1u;
    }

    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | Bit();
        return v;
    }

    void Skip(int n) {
        for (int i = 0; i < n; ++i) Bit();
    }

    // ue(v); values that do not fit 32 bits mark the reader as failed.
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0) {
            if (overrun_ || ++zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return ((1u << zeros) - 1) + Bits(zeros);
    }

    // se(v)
    int32_t Se() {
        const uint32_t k = Ue();
        const auto magnitude = static_cast<int32_t>((k + 1) / 2);
        return (k & 1) ? magnitude : -magnitude;
    }

    bool ok() const { return !overrun_; }

private:
    bool LoadByte() {
        if (pos_ >= size_) return false;
        // 00 00 03: the 03 was inserted so that the payload never looks like
        // a start code; it is not part of the RBSP.
        if (rbsp_ && zeros_ >= 2 && data_[pos_] == 3) {
            zeros_ = 0;
            if (++pos_ >= size_) return false;
        }
        current_ = data_[pos_++];
        zeros_ = current_ == 0 ? zeros_ + 1 : 0;
        bit_ = 8;
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    bool rbsp_;
    size_t pos_ = 0;
    int zeros_ = 0;
    uint32_t current_ = 0;
    int bit_ = 0;
    bool overrun_ = false;
};

}  // namespace flvtool

#endif
