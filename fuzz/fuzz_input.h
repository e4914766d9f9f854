// Reads typed values from a fuzzer's input, yielding zeros once it runs out.
#ifndef FLVPACK_FUZZ_FUZZ_INPUT_H
#define FLVPACK_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace flvfuzz {

// Keeps pointers into the fuzzer's buffer without copying it, so the buffer must outlive the
// object. p_ only moves forward and never passes end_.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ == end_; }

    // T must be trivially copyable, as its bytes are overwritten directly. A short read fills the
    // first bytes and leaves the rest zero: with 3 bytes left, a uint32_t takes those 3 and one
    // zero byte.
    template <typename T>
    T Get() {
        T v{};
        const size_t n = std::min(sizeof(T), static_cast<size_t>(end_ - p_));
        std::memcpy(&v, p_, n);
        p_ += n;
        return v;
    }

    // Consumes four input bytes however small the bound is, but none when the bound is 0.
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : Get<uint32_t>() % bound; }

    // Returns fewer than n bytes near the end of the input, so callers that need an exact size
    // must pad the result.
    std::vector<uint8_t> Bytes(size_t n) {
        n = std::min(n, static_cast<size_t>(end_ - p_));
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }

    // The length is 0 to maxLength inclusive and is read from the input before the characters.
    std::string Text(size_t maxLength) {
        const size_t n = Below(static_cast<uint32_t>(maxLength) + 1);
        auto b = Bytes(n);
        return std::string(b.begin(), b.end());
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace flvfuzz

// A violated property: report and abort, so that libFuzzer records the input.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#endif
