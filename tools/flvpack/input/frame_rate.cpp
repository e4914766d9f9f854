/*
 * Turns a decimal or fractional frame rate into an exact num/den pair without floating point, and
 * writes `out` only when the whole text fits.
 */
#include "input/frame_rate.h"

namespace flvtool {

bool ParseFrameRate(const std::string& text, FrameRate& out) {
    uint64_t num = 0, den = 1;
    size_t i = 0;
    auto digits = [&](uint64_t& v, uint64_t& scale, bool fraction) {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Checked before each digit, so v stays near 10^12 at most and the multiplication
            // cannot wrap.
            if (v > 100000000000ULL) return false;
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
            if (fraction) scale *= 10;
            ++i;
        }
        return i > start;
    };
    uint64_t unused = 1;
    if (!digits(num, unused, false)) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        // The fraction's digits go on in num: "29.97" gives 2997 over 100.
        if (!digits(num, den, true)) return false;
    } else if (i < text.size() && text[i] == '/') {
        ++i;
        den = 0;
        if (!digits(den, unused, false)) return false;
    }
    if (i != text.size() || num == 0 || den == 0) return false;
    out = {num, den};
    return true;
}

}  // namespace flvtool
