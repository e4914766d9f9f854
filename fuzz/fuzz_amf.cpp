// AMF0 encoder: random messages in every mode, long strings, and the size
// query checked against the real encoding.
#include <stdexcept>
#include <vector>

#include "amf/amf_message.h"
#include "fuzz_input.h"

using flvpack::AmfMessage;
using flvpack::AmfValue;
using flvpack::AmfValueType;

namespace {

const int32_t kTypes[] = {flvpack::AmfNumber, flvpack::AmfBoolean, flvpack::AmfString,
                          flvpack::AmfUndefined};

std::string Name(flvfuzz::Input& in) {
    switch (in.Below(8)) {
        case 0:
            return "onMetaData";
        case 1:
            return "NoHashKey";
        case 2:  // near and over the UI16 limit
            // Gives lengths 65530 to 65541. The limit is 65535, so draws 0 to 5 still fit and 6 to
            // 11 must be refused.
            return std::string(65530 + in.Below(12), 'n');
        default:
            return in.Text(40);
    }
}

AmfValue Value(flvfuzz::Input& in) {
    // A signed byte also yields negative codes. Only 0, 1, 2 and 6 are types the encoder accepts;
    // about a quarter of the other codes are used to check that the constructor throws, and then a
    // type from kTypes is used instead.
    const int32_t code = in.Get<int8_t>();
    const bool valid = code == 0 || code == 1 || code == 2 || code == 6;
    if (!valid && in.Below(4) == 0) {
        bool refused = false;
        try {
            AmfValue v("x", static_cast<AmfValueType>(code));
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
    }
    const auto type = static_cast<AmfValueType>(valid ? code : kTypes[in.Below(4)]);
    // One text in sixteen straddles the 16-bit length limit. Value is called inside the caller's
    // try block, so a length_error is handled there whether it comes from building the value or
    // from adding it.
    std::string text = in.Below(16) == 0 ? std::string(65530 + in.Below(12), 's') : in.Text(24);
    return AmfValue(text, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flvfuzz::Input in(data, size);
    AmfMessage m;
    m.SetNumber(in.Get<double>());
    m.SetValuesOnly(in.Below(4) == 0);
    const unsigned ops = in.Below(24);
    // Stopping on empty input matters because an exhausted Input yields zeros, and zeros would
    // just repeat SetName("onMetaData").
    for (unsigned i = 0; i < ops && !in.empty(); ++i) {
        // Snapshot of the encoding before the operation: the first call, with a null buffer, only
        // asks for the length, and the second fills a buffer of that size. The catch block
        // compares against it.
        int32_t beforeLength = 0;
        m.Serialize(nullptr, &beforeLength);
        std::vector<uint8_t> before(static_cast<size_t>(beforeLength));
        m.Serialize(before.data(), &beforeLength);
        try {
            switch (in.Below(3)) {
                case 0:
                    m.SetName(Name(in));
                    break;
                case 1: {
                    // The name is read in its own statement because the order in which arguments
                    // are evaluated is unspecified. Reading both in one call could make the same
                    // input decode differently under another compiler.
                    const std::string n = Name(in);
                    m.AddProperty(n, Value(in));
                    break;
                }
                default: {
                    const std::string n = Name(in);
                    m.AddSecondProperty(n, Value(in));
                    break;
                }
            }
        } catch (const std::length_error&) {
            // Refused: the message encodes exactly as before.
            std::vector<uint8_t> after(before.size());
            int32_t afterLength = 0;
            m.Serialize(nullptr, &afterLength);
            FUZZ_CHECK(afterLength == beforeLength);
            m.Serialize(after.data(), &afterLength);
            FUZZ_CHECK(after == before);
        }
    }

    int32_t size0 = -1;
    m.Serialize(nullptr, &size0);
    FUZZ_CHECK(size0 >= 12);  // 02 00 00, 00 and the number, two sets of no bytes
    // The real encoding has exactly the queried length and nothing past it.
    const size_t n = static_cast<size_t>(size0);
    // The 16 extra bytes are a canary: any of them no longer 0xA5 means Serialize wrote past the
    // length it reported.
    std::vector<uint8_t> out(n + 16, 0xA5);
    int32_t length = -1;
    m.Serialize(out.data(), &length);
    FUZZ_CHECK(length == size0);
    for (size_t i = n; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);
    // 0x02 is the AMF0 string marker, as a message begins with its name.
    FUZZ_CHECK(out[0] == 0x02);
    // Encoding is repeatable; a null length writes nothing.
    std::vector<uint8_t> again(n + 16, 0xA5);
    // Compares the canary bytes too, so the second encoding is also held to its length.
    m.Serialize(again.data(), &length);
    FUZZ_CHECK(again == out);
    std::vector<uint8_t> untouched(64, 0x5A);
    m.Serialize(untouched.data(), nullptr);
    FUZZ_CHECK(untouched == std::vector<uint8_t>(64, 0x5A));
    return 0;
}
