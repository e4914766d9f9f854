// Number texts against the C library itself: TextToDouble must give what
// strtod gives in the C locale, bit for bit (any NaN for a NaN), for texts
// that mix the pieces of the grammar with junk.
#include "amf/amf_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#if defined(__GLIBC__)
#include <locale.h>
#endif

namespace {

using flvpack::amf::TextToDouble;

uint64_t Bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The hand-picked texts that once differed from strtod.
TEST(TextToDouble, KnownDifferencesFromStrtod) {
    struct Case {
        const char* text;
        double want;
    };
    const Case kCases[] = {
        {"0xinf", 0.0},       {"0xnan", 0.0},        {"0x1p+-5", 1.0},   {"0x1p-+5", 1.0},
        {"1e+-5", 1.0},       {"0xINFINITY", 0.0},   {"-0xnan", -0.0},   {"0x.p1", 0.0},
        {"0x1.p1", 2.0},      {"0x.8", 0.5},         {"0x", 0.0},        {"0x+1", 0.0},
        {"0x1P", 1.0},        {"1.e1", 10.0},        {".e1", 0.0},       {"nan(", NAN},
        {"nan(abc_1)x", NAN}, {"infinit", INFINITY}, {"infx", INFINITY}, {"0X1p3x", 8.0},
    };
    for (const Case& c : kCases) {
        const double got = TextToDouble(c.text);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.text;
        } else {
            EXPECT_EQ(Bits(got), Bits(c.want)) << c.text << " gave " << got;
        }
    }
}

#if defined(__GLIBC__)
// Random texts made of the grammar's pieces: signs, digits, hex digits, the
// radix point, exponent letters, 0x prefixes, inf/nan words, parentheses,
// white space and junk.
std::string RandomNumberText(std::mt19937& rng) {
    static const char* const kPieces[] = {
        "0",   "1",   "7",   "9",    "00",   "12345678901234567890",
        "a",   "F",   "e",   "E",    "p",    "P",
        "x",   "X",   "0x",  "0X",   ".",    "+",
        "-",   " ",   "\t",  "inf",  "INF",  "infinity",
        "nan", "NaN", "(",   ")",    "_",    "g",
        "z",   ",",   "999", "400",  "1074", "e-",
        "p+",  "e+",  "p-",  "0x1p", "1e",   "\n",
        "n",   "i",   "ity", "5",    "dead", "beef",
    };
    const size_t n = 1 + rng() % 8;
    std::string text;
    for (size_t k = 0; k < n; ++k) text += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
    return text;
}

TEST(TextToDouble, MatchesStrtodInTheCLocale) {
    const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    ASSERT_NE(c, static_cast<locale_t>(nullptr));
    std::mt19937 rng(2026);
    int mismatches = 0;
    for (int round = 0; round < 300000 && mismatches < 10; ++round) {
        const std::string text = RandomNumberText(rng);
        const double want = strtod_l(text.c_str(), nullptr, c);
        const double got = TextToDouble(text);
        const bool same = std::isnan(want) ? std::isnan(got) : Bits(got) == Bits(want);
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << "\"" << text << "\": strtod " << want << ", TextToDouble " << got;
        }
    }
    freelocale(c);
}
#endif

}  // namespace
