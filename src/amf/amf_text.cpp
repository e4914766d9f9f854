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

bool IsLetter(char c) {
    const char lower = static_cast<char>(c | 0x20);
    return lower >= 'a' && lower <= 'z';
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

// The end of the longest prefix of [p, end) that strtod's grammar takes as
// digits [. digits] with at least one digit, followed by an exponent only
// when the exponent is whole: a letter, an optional sign and at least one
// decimal digit ("1e+-5" is 1, the exponent is not part of the number).
const char* NumberEnd(const char* p, const char* end, bool hex) {
    const char* q = p;
    bool any = false;
    for (; q != end && IsDigit(*q, hex); ++q) any = true;
    if (q != end && *q == '.') {
        for (++q; q != end && IsDigit(*q, hex); ++q) any = true;
    }
    if (!any) return p;
    if (q != end && (*q | 0x20) == (hex ? 'p' : 'e')) {
        const char* e = q + 1;
        if (e != end && (*e == '+' || *e == '-')) ++e;
        if (e != end && IsDigit(*e, false)) {
            while (e != end && IsDigit(*e, false)) ++e;
            q = e;
        }
    }
    return q;
}

// INF, INFINITY, NAN and NAN(n-char-sequence), case-insensitive: the end of
// what strtod takes, or p when none.
const char* WordEnd(const char* p, const char* end) {
    auto match = [&](const char* from, const char* word) {
        const char* q = from;
        for (; *word != '\0'; ++word, ++q) {
            if (q == end || (*q | 0x20) != *word) return static_cast<const char*>(nullptr);
        }
        return q;
    };
    if (const char* q = match(p, "inf")) {
        const char* longer = match(q, "inity");
        return longer != nullptr ? longer : q;
    }
    if (const char* q = match(p, "nan")) {
        if (q == end || *q != '(') return q;
        const char* r = q + 1;
        while (r != end && (IsDigit(*r, false) || IsLetter(*r) || *r == '_')) ++r;
        return r != end && *r == ')' ? r + 1 : q;
    }
    return p;
}

}  // namespace

double TextToDouble(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const bool negative = SkipSpaceAndSign(p, end);

    // The prefix that strtod would convert is found here, by the C grammar,
    // and only that prefix is handed to from_chars: its own grammar differs
    // at the edges (hex infinities, doubled exponent signs).
    bool hex = false;
    const char* digits = p;
    const char* last = p;
    if (end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
        last = NumberEnd(p + 2, end, true);
        if (last != p + 2) {
            hex = true;
            digits = p + 2;
        } else {
            last = p + 1;  // "0x" without a hex number: the 0 alone
        }
    } else {
        last = NumberEnd(p, end, false);
        if (last == p) last = WordEnd(p, end);
    }
    if (last == p) return 0.0;

    double value = 0.0;
    const auto result = std::from_chars(digits, last, value,
                                        hex ? std::chars_format::hex : std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        value = Overflows(digits, last, hex) ? HUGE_VAL : 0.0;
    } else if (result.ec != std::errc{}) {
        value = 0.0;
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
