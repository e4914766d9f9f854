#include "amf/amf_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace flvpack::amf {
namespace {

// isspace() in the C locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsDigit(char c, bool hex) {
    if (c >= '0' && c <= '9') return true;
    const char lower = static_cast<char>(c | 0x20);
    return hex && lower >= 'a' && lower <= 'f';
}

// The common start of atof and atoi texts: white space, then an optional
// sign. Returns whether the sign was '-'.
bool SkipSpaceAndSign(const char*& p, const char* end) {
    while (p != end && IsSpace(*p)) ++p;
    if (p != end && (*p == '+' || *p == '-')) return *p++ == '-';
    return false;
}

// from_chars leaves the value alone when the number does not fit a double;
// strtod gives HUGE_VAL for an overflow and 0 for an underflow. Tell the two
// apart from the matched text: the position of the first significant digit
// against the radix point, plus the exponent, is far above zero for an
// overflow and far below for an underflow.
bool Overflows(const char* p, const char* end, bool hex) {
    long long position = 0;  // of the first non-zero digit, in digits
    bool seen = false, point = false;
    for (; p != end; ++p) {
        if (*p == '.') {
            point = true;
        } else if (IsDigit(*p, hex)) {
            if (!seen && *p != '0') seen = true;
            if (seen && !point) ++position;
            if (!seen && point) --position;
        } else {
            break;
        }
    }
    long long exponent = 0;
    if (p != end && (*p | 0x20) == (hex ? 'p' : 'e')) {
        ++p;
        bool negative = false;
        if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
        for (; p != end && IsDigit(*p, false); ++p) {
            if (exponent < (1LL << 40)) exponent = exponent * 10 + (*p - '0');
        }
        if (negative) exponent = -exponent;
    }
    return (hex ? position * 4 : position) + exponent > 0;
}

}  // namespace

double TextToDouble(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const bool negative = SkipSpaceAndSign(p, end);
    if (p == end || *p == '+' || *p == '-') return 0.0;  // from_chars would take a sign here

    double value = 0.0;
    bool hex = false;
    const char* digits = p;
    if (end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x' &&
        (end - p == 2 || (p[2] != '+' && p[2] != '-'))) {
        hex = true;
        digits = p + 2;
    }
    const auto result = hex ? std::from_chars(digits, end, value, std::chars_format::hex)
                            : std::from_chars(digits, end, value, std::chars_format::general);
    if (result.ec == std::errc::invalid_argument) {
        // No number at all; "0x" without hex digits still converts its 0.
        if (!hex) return 0.0;
        value = 0.0;
    } else if (result.ec == std::errc::result_out_of_range) {
        value = Overflows(digits, result.ptr, hex) ? HUGE_VAL : 0.0;
    }
    return negative ? -value : value;
}

uint8_t TextToByte(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const bool negative = SkipSpaceAndSign(p, end);
    unsigned value = 0;  // modulo 256: the low byte of any-length digit strings
    for (; p != end && *p >= '0' && *p <= '9'; ++p)
        value = (value * 10u + unsigned(*p - '0')) & 0xFFu;
    if (negative) value = (0u - value) & 0xFFu;
    return static_cast<uint8_t>(value);
}

}  // namespace flvpack::amf
