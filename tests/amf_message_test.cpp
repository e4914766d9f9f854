// The AMF0 message encoder: both message shapes, the three property-set
// modes, value conversions, string limits and the size query.
#include "amf/amf_message.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "alloc_hooks.h"
#include "test_support.h"

using flvpack::AmfBoolean;
using flvpack::AmfMessage;
using flvpack::AmfNumber;
using flvpack::AmfString;
using flvpack::AmfUndefined;
using flvpack::AmfValue;
using flvpack::AmfValueType;
using flvtest::Bytes;
using flvtest::Hex;
using flvtest::ToHex;

namespace {

// Encodes in two passes, as a caller would: a null buffer asks for the size, then a buffer with 16
// spare 0xEE bytes takes the message. Tests that encode through here therefore also check that the
// size query agrees with the real length and that nothing is written beyond it.
Bytes Encode(const AmfMessage& m) {
    int32_t size = -1;
    m.Serialize(nullptr, &size);
    Bytes out(static_cast<size_t>(size) + 16, 0xEE);
    int32_t length = -1;
    m.Serialize(out.data(), &length);
    EXPECT_EQ(length, size) << "size query differs from the encoding";
    for (size_t i = static_cast<size_t>(length); i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xEE) << "written past the reported length";
    }
    out.resize(static_cast<size_t>(length));
    return out;
}

// A message "ab", number 2.0, whose first set is the given property.
AmfMessage Command(const std::string& propertyName, const AmfValue& value) {
    // The second set stays empty, so a message built here ends in a single 05 for it.
    AmfMessage m;
    m.SetName("ab");
    m.SetNumber(2.0);
    m.AddProperty(propertyName, value);
    return m;
}

// The bytes of one property as written inside an object: strip the message
// around it (02 00 02 61 62, 00 + number, 03 ... 00 00 09, 05).
std::string ObjectProperty(const std::string& propertyName, const AmfValue& value) {
    Bytes all = Encode(Command(propertyName, value));
    // The head is the 5-byte name, the 9-byte number and the object marker; the tail is the 3-byte
    // object end and the 05 of the empty second set. A boolean property x makes a 24-byte message,
    // and cutting 15 and 4 bytes leaves its 5.
    const size_t head = 5 + 9 + 1, tail = 3 + 1;
    return ToHex(Bytes(all.begin() + head, all.end() - tail));
}

struct ValueCase {
    std::string text;
    AmfValueType type;
    const char* bytes;  // the property named x inside an object
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << "type " << int32_t{c.type} << " text '" << c.text << "'";
}

class Values : public testing::TestWithParam<ValueCase> {};

// The expected bytes start with the property name, 00 01 78 for x, followed by the type marker and
// the converted value.
TEST_P(Values, EncodeInObject) {
    EXPECT_EQ(ObjectProperty("x", AmfValue(GetParam().text, GetParam().type)), GetParam().bytes)
        << "text '" << GetParam().text << "'";
}

// One example per value type: marker 00 with an 8-byte big-endian double, 01 with one byte, 02
// with a 2-byte length and the text, and 06 alone, where the text is dropped.
INSTANTIATE_TEST_SUITE_P(WorkedExamples, Values,
                         testing::Values(ValueCase{"1.5", AmfNumber,
                                                   "00 01 78 00 3F F8 00 00 00 00 00 00"},
                                         ValueCase{"1", AmfBoolean, "00 01 78 01 01"},
                                         ValueCase{"abc", AmfString, "00 01 78 02 00 03 61 62 63"},
                                         ValueCase{"whatever", AmfUndefined, "00 01 78 06"},
                                         ValueCase{"", AmfString, "00 01 78 02 00 00"}));

// Number texts follow atof: white space, sign, decimal and hex forms,
// infinities and NaN, the longest valid prefix, 0.0 when none.
INSTANTIATE_TEST_SUITE_P(
    NumberTexts, Values,
    testing::Values(ValueCase{" 42", AmfNumber, "00 01 78 00 40 45 00 00 00 00 00 00"},
                    ValueCase{"\t\n+42xyz", AmfNumber, "00 01 78 00 40 45 00 00 00 00 00 00"},
                    ValueCase{"abc", AmfNumber, "00 01 78 00 00 00 00 00 00 00 00 00"},
                    ValueCase{"", AmfNumber, "00 01 78 00 00 00 00 00 00 00 00 00"},
                    ValueCase{"1e3", AmfNumber, "00 01 78 00 40 8F 40 00 00 00 00 00"},
                    ValueCase{"-1", AmfNumber, "00 01 78 00 BF F0 00 00 00 00 00 00"},
                    ValueCase{".5e", AmfNumber, "00 01 78 00 3F E0 00 00 00 00 00 00"},
                    ValueCase{"1,5", AmfNumber, "00 01 78 00 3F F0 00 00 00 00 00 00"},
                    ValueCase{"0x10", AmfNumber, "00 01 78 00 40 30 00 00 00 00 00 00"},
                    ValueCase{"-0X1.8p1", AmfNumber, "00 01 78 00 C0 08 00 00 00 00 00 00"},
                    ValueCase{"0xg", AmfNumber, "00 01 78 00 00 00 00 00 00 00 00 00"},
                    ValueCase{"--1", AmfNumber, "00 01 78 00 00 00 00 00 00 00 00 00"},
                    ValueCase{"inf", AmfNumber, "00 01 78 00 7F F0 00 00 00 00 00 00"},
                    ValueCase{"-Infinity", AmfNumber, "00 01 78 00 FF F0 00 00 00 00 00 00"},
                    ValueCase{"NAN", AmfNumber, "00 01 78 00 7F F8 00 00 00 00 00 00"},
                    ValueCase{"1e999", AmfNumber, "00 01 78 00 7F F0 00 00 00 00 00 00"},
                    ValueCase{"-1e999", AmfNumber, "00 01 78 00 FF F0 00 00 00 00 00 00"},
                    ValueCase{"1e-999", AmfNumber, "00 01 78 00 00 00 00 00 00 00 00 00"},
                    ValueCase{"0.0000001e-400", AmfNumber, "00 01 78 00 00 00 00 00 00 00 00 00"},
                    ValueCase{"4.9e-324", AmfNumber, "00 01 78 00 00 00 00 00 00 00 00 01"},
                    ValueCase{"0x1p99999", AmfNumber, "00 01 78 00 7F F0 00 00 00 00 00 00"}));

// Boolean texts follow atoi and keep the low 8 bits.
INSTANTIATE_TEST_SUITE_P(BooleanTexts, Values,
                         testing::Values(ValueCase{"1", AmfBoolean, "00 01 78 01 01"},
                                         ValueCase{"0", AmfBoolean, "00 01 78 01 00"},
                                         ValueCase{"2", AmfBoolean, "00 01 78 01 02"},
                                         ValueCase{"-1", AmfBoolean, "00 01 78 01 FF"},
                                         ValueCase{"256", AmfBoolean, "00 01 78 01 00"},
                                         ValueCase{" +257x", AmfBoolean, "00 01 78 01 01"},
                                         ValueCase{"true", AmfBoolean, "00 01 78 01 00"},
                                         ValueCase{"99999999999999999999999", AmfBoolean,
                                                   "00 01 78 01 FF"}));

TEST(AmfMessage, OnMetaDataWorkedExample) {
    AmfMessage m;
    m.SetName("onMetaData");
    m.AddProperty("width", AmfValue("640", AmfNumber));
    m.AddSecondProperty("ignored", AmfValue("1", AmfBoolean));  // never written for onMetaData
    m.SetNumber(99.0);                                          // nor is the number
    EXPECT_EQ(ToHex(Encode(m)),
              "02 00 0A 6F 6E 4D 65 74 61 44 61 74 61 08 00 00 00 01 00 05 77 69 64 74 68 00 40 "
              "84 00 00 00 00 00 00 00 00 09");
}

TEST(AmfMessage, OnMetaDataArrayCountIsThePropertyCount) {
    // 7 fits in one byte, while 300 is 0x012C and needs two, which shows the byte order of the
    // count.
    for (int count : {7, 300}) {
        AmfMessage m;
        m.SetName("onMetaData");
        for (int i = 0; i < count; ++i) m.AddProperty("p", AmfValue("1", AmfBoolean));
        Bytes b = Encode(m);
        // The count follows the marker at offset 13, after the string marker, the 2-byte length
        // and the 10 characters of the name.
        EXPECT_EQ(ToHex(b.data() + 13, 5), count == 7 ? "08 00 00 00 07" : "08 00 00 01 2C");
        // 13 bytes of name, 5 of array header and 3 of end marker make 21. A boolean property p
        // takes 5 bytes, so 7 properties give 56 bytes and 300 give 1521.
        EXPECT_EQ(b.size(), 21u + 5u * static_cast<size_t>(count));
        EXPECT_EQ(ToHex(b.data() + b.size() - 3, 3), "00 00 09");
    }
}

TEST(AmfMessage, CommandStyleWorkedExamples) {
    AmfMessage m = Command("x", AmfValue("1", AmfBoolean));
    EXPECT_EQ(ToHex(Encode(m)),
              "02 00 02 61 62 00 40 00 00 00 00 00 00 00 03 00 01 78 01 01 00 00 09 05");
    // The switch affects a message that already has its properties: the object marker, the
    // property name and the end marker disappear, leaving only the value 01 01.
    m.SetValuesOnly(true);
    EXPECT_EQ(ToHex(Encode(m)), "02 00 02 61 62 00 40 00 00 00 00 00 00 00 01 01 05");
}

// Any difference in case selects the command shape, which writes the number, 0.0 here because none
// was set, and then both property sets.
TEST(AmfMessage, NameComparisonIsCaseSensitive) {
    AmfMessage m;
    m.SetName("onmetadata");
    m.AddProperty("x", AmfValue("1", AmfBoolean));
    EXPECT_EQ(ToHex(Encode(m)),
              "02 00 0A 6F 6E 6D 65 74 61 64 61 74 61 00 00 00 00 00 00 00 00 00 03 00 01 78 01 "
              "01 00 00 09 05");
}

// An empty set is written as the null marker 05, once for the first set and once for the second,
// so a reader still finds both positions.
TEST(AmfMessage, BothSetsEmpty) {
    AmfMessage m;
    m.SetName("abc");
    EXPECT_EQ(ToHex(Encode(m)), "02 00 03 61 62 63 00 00 00 00 00 00 00 00 00 05 05");
    AmfMessage unnamed;  // empty name, number 0.0 until set
    EXPECT_EQ(ToHex(Encode(unnamed)), "02 00 00 00 00 00 00 00 00 00 00 00 05 05");
}

// The first set is empty and gives 05, then the second is written as an object. In values-only
// mode the 05 remains and the two values follow without names; the undefined one is just its
// marker 06.
TEST(AmfMessage, SecondSetModes) {
    AmfMessage m;
    m.SetName("c");
    m.AddSecondProperty("s", AmfValue("hi", AmfString));
    m.AddSecondProperty("u", AmfValue("", AmfUndefined));
    EXPECT_EQ(ToHex(Encode(m)),
              "02 00 01 63 00 00 00 00 00 00 00 00 00 05 03 00 01 73 02 00 02 68 69 00 01 75 06 "
              "00 00 09");
    m.SetValuesOnly(true);
    EXPECT_EQ(ToHex(Encode(m)), "02 00 01 63 00 00 00 00 00 00 00 00 00 05 02 00 02 68 69 06");
}

TEST(AmfMessage, NoHashKeySingleNumber) {
    AmfMessage m;
    m.SetName("c");
    // As the first name of a set, NoHashKey makes the set a bare number: the marker 00 and the
    // double, 40 08 for 3.0, with no object around it. The last 05 belongs to the second set.
    m.AddProperty("NoHashKey", AmfValue("3", AmfNumber));
    m.AddProperty("other", AmfValue("1", AmfBoolean));  // ignored
    EXPECT_EQ(ToHex(Encode(m)),
              "02 00 01 63 00 00 00 00 00 00 00 00 00 00 40 08 00 00 00 00 00 00 05");

    // A non-number first value: the set contributes no byte at all.
    AmfMessage s;
    s.SetName("c");
    // The only 05 in the result comes from the empty second set. The first set does not even leave
    // a null marker.
    s.AddProperty("NoHashKey", AmfValue("3", AmfString));
    EXPECT_EQ(ToHex(Encode(s)), "02 00 01 63 00 00 00 00 00 00 00 00 00 05");

    // Values-only mode comes first.
    m.SetValuesOnly(true);
    // With the mode on, both values appear, so the property that was ignored above now adds its 01
    // 01.
    EXPECT_EQ(ToHex(Encode(m)),
              "02 00 01 63 00 00 00 00 00 00 00 00 00 00 40 08 00 00 00 00 00 00 01 01 05");

    // At a later position it is an ordinary name; the match is exact.
    AmfMessage later;
    later.SetName("c");
    later.AddProperty("a", AmfValue("0", AmfBoolean));
    later.AddProperty("NoHashKey", AmfValue("0", AmfBoolean));
    Bytes b = Encode(later);
    // Offset 13 is the first byte after the 4-byte name string and the 9-byte number. An object
    // marker there means the special case was not taken. The two-letter name used by Command moves
    // it to 14.
    EXPECT_EQ(b[13], 0x03);
    AmfMessage lower = Command("nohashkey", AmfValue("3", AmfNumber));
    EXPECT_EQ(Encode(lower)[14], 0x03);
}

// The sets are ordered lists, not maps: a repeated name is neither merged nor replaced.
TEST(AmfMessage, DuplicateNamesWrittenInOrder) {
    AmfMessage m;
    m.SetName("c");
    m.AddProperty("x", AmfValue("1", AmfBoolean));
    m.AddProperty("x", AmfValue("2", AmfBoolean));
    EXPECT_EQ(ToHex(Encode(m)),
              "02 00 01 63 00 00 00 00 00 00 00 00 00 03 00 01 78 01 01 00 01 78 01 02 00 00 09 "
              "05");
}

TEST(AmfMessage, SerializeWithoutLengthWritesNothing) {
    AmfMessage m = Command("x", AmfValue("1", AmfBoolean));
    Bytes out(64, 0xEE);
    // Without a place to report the length, a valid buffer is left untouched, and two null
    // arguments must be accepted as well.
    m.Serialize(out.data(), nullptr);
    EXPECT_EQ(out, Bytes(64, 0xEE));
    m.Serialize(nullptr, nullptr);
}

TEST(AmfMessage, EncodingIsRepeatableAndPropertiesMayFollow) {
    AmfMessage m = Command("x", AmfValue("1", AmfBoolean));
    Bytes first = Encode(m);
    // Encoding must leave the message as it was, so a second run gives equal bytes and a further
    // property simply adds its own: 00 01 79 01 00 is 5 bytes.
    EXPECT_EQ(Encode(m), first);
    m.AddProperty("y", AmfValue("0", AmfBoolean));
    EXPECT_EQ(Encode(m).size(), first.size() + 5);
}

TEST(AmfMessage, SizeQueryOfLargeMessages) {
    // Over and under the 1024 bytes of a small scratch area.
    for (size_t textLength : {size_t{900}, size_t{5000}, size_t{65535}}) {
        AmfMessage m;
        m.SetName("onMetaData");
        m.AddProperty("s", AmfValue(std::string(textLength, 'a'), AmfString));
        m.AddProperty("n", AmfValue("1", AmfNumber));
        int32_t size = 0;
        m.Serialize(nullptr, &size);
        // The shell of an onMetaData message is 21 bytes. The text property adds 3 for its name, 3
        // for marker and length, and the text; the number adds 3 and 9. A text of 900 gives 939
        // bytes, one of 5000 gives 5039.
        EXPECT_EQ(static_cast<size_t>(size), 21 + 3 + 3 + textLength + 3 + 9);
        Encode(m);  // compares the query with the real length
    }
}

TEST(AmfMessage, LongStrings) {
    // 32767 and 32768 lie on either side of the sign bit of a 16-bit integer, so a signed length
    // would show, and 65535 is the largest value the 2-byte length field can hold.
    for (size_t n : {size_t{32767}, size_t{32768}, size_t{65535}}) {
        const std::string text(n, 'q');
        AmfMessage m;
        m.SetName(text);
        m.AddProperty(text, AmfValue(text, AmfString));
        Bytes b = Encode(m);
        // In order: name string, number, object marker, property name without a string marker,
        // string value, object end, and 05 for the empty second set. That is 3n + 22, or 98326
        // bytes for n = 32768.
        ASSERT_EQ(b.size(), 3 + n + 9 + 1 + (2 + n) + (3 + n) + 3 + 1);
        const uint8_t hi = static_cast<uint8_t>(n >> 8), lo = static_cast<uint8_t>(n);
        EXPECT_EQ(b[1], hi);
        EXPECT_EQ(b[2], lo);
        EXPECT_EQ(b[3 + n - 1], 'q');
        // The property name starts right after the message name, the number and the object marker,
        // with its 2-byte length first.
        const size_t property = 3 + n + 9 + 1;
        EXPECT_EQ(b[property], hi);
        EXPECT_EQ(b[property + 1], lo);
        const size_t value = property + 2 + n;
        EXPECT_EQ(ToHex(b.data() + value, 3), ToHex(Bytes{0x02, hi, lo}));
        EXPECT_EQ(ToHex(b.data() + b.size() - 4, 4), "00 00 09 05");
    }
}

TEST(AmfMessage, OverlongStringsRefusedAndMessageUnchanged) {
    // One character more than a 2-byte length can express; cut to 16 bits it would be written as
    // 0.
    const std::string tooLong(65536, 'z');
    AmfMessage m = Command("x", AmfValue("1", AmfBoolean));
    const Bytes before = Encode(m);
    EXPECT_THROW(m.SetName(tooLong), std::length_error);
    EXPECT_THROW(m.AddProperty(tooLong, AmfValue("1", AmfBoolean)), std::length_error);
    // The expression builds the value and adds it, so the exception may come from either step.
    // What matters is that the message does not change.
    EXPECT_THROW(m.AddProperty("y", AmfValue(tooLong, AmfString)), std::length_error);
    EXPECT_THROW(m.AddSecondProperty(tooLong, AmfValue("1", AmfBoolean)), std::length_error);
    EXPECT_THROW(m.AddSecondProperty("y", AmfValue(tooLong, AmfString)), std::length_error);
    EXPECT_EQ(Encode(m), before);
    // Number texts have no length field: any length is accepted.
    m.AddProperty("n", AmfValue(tooLong, AmfNumber));
}

TEST(AmfValue, UnknownTypeCodesRefused) {
    // The list leaves out 0, 1, 2 and 6, the AMF0 markers of the four value types. 3, 5 and 8 do
    // occur in messages, as object, null and array, but a property value cannot have those types.
    for (int32_t code : {-1, 3, 4, 5, 7, 8, 1000}) {
        EXPECT_THROW(AmfValue("1", static_cast<AmfValueType>(code)), std::invalid_argument) << code;
    }
}

TEST(AmfMessage, AddPropertyFailingAllocationLeavesSetsParallel) {
    // Whichever allocation fails, the message encodes as before.
    for (size_t k = 1; k < 10; ++k) {
        // The message is built and encoded before the failure is armed, so that these allocations
        // are not counted towards k.
        AmfMessage m = Command("x", AmfValue("1", AmfBoolean));
        const Bytes before = Encode(m);
        bool failed = false;
        flvtest::alloc::FailAt(k);
        try {
            // 100 characters are too long for the small-string storage of the common standard
            // libraries, so the strings need allocations of their own. The arguments are built
            // while the hook is armed, so some values of k fail before AddProperty is entered.
            m.AddProperty(std::string(100, 'n'), AmfValue(std::string(100, 'v'), AmfString));
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        // Disarmed before anything else allocates. When the call made fewer than k allocations the
        // hook is still counting and would otherwise fail a later, unrelated one.
        flvtest::alloc::FailAt(0);
        if (!failed) break;
        // A name stored without its value, or the reverse, would show up here as a changed
        // encoding.
        EXPECT_EQ(Encode(m), before) << "allocation " << k;
    }
}

// A comma-decimal locale set process-wide must not change the encoding.
class CommaLocale : public testing::Test {
protected:
    void SetUp() override {
        // Locale names differ between systems, so several are tried. The decimal point is checked
        // too, because a locale that can be set need not use a comma.
        for (const char* name :
             {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "German", "de-DE"}) {
            if (std::setlocale(LC_ALL, name) != nullptr &&
                std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                return;
            }
        }
        // The last name tried may have been set without having a comma, so the default is restored
        // before giving up.
        std::setlocale(LC_ALL, "C");
        const char* ci = std::getenv("CI");
        // With CI set to true a missing locale is a failure, so the test cannot drop out unnoticed
        // there; elsewhere it is only skipped. Either way the test body does not run.
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "no comma-decimal locale available (install locales-all)";
        }
        GTEST_SKIP() << "no comma-decimal locale available (install locales-all)";
    }
    // The locale belongs to the whole process and would otherwise stay in effect for the tests
    // that follow.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, NumbersStillUseFullStop) {
    EXPECT_EQ(std::atof("1,5"), 1.5);  // the locale really is in effect
    // A conversion that followed the locale would stop at the full stop and give 1.0, 3F F0,
    // instead of 1.5.
    EXPECT_EQ(ObjectProperty("x", AmfValue("1.5", AmfNumber)),
              "00 01 78 00 3F F8 00 00 00 00 00 00");
    // The comma must end the number, leaving the prefix 1, even though atof has just read the same
    // text as 1.5.
    EXPECT_EQ(ObjectProperty("x", AmfValue("1,5", AmfNumber)),
              "00 01 78 00 3F F0 00 00 00 00 00 00");
    // Hex texts have a radix point as well: -1.5 times 2 is -3.0, or C0 08.
    EXPECT_EQ(ObjectProperty("x", AmfValue("-0x1.8p1", AmfNumber)),
              "00 01 78 00 C0 08 00 00 00 00 00 00");
}

}  // namespace
