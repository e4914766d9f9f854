/*
 * Collects an AMF0 message as text values and turns it into bytes on demand. The setters check
 * lengths before they store anything, and the encoder relies on that when it narrows sizes to 16
 * bits. Encoding is a template over its cursor, so one code path both measures the message and
 * writes it, and the two lengths agree.
 */
#include "amf/amf_message.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "amf/amf_format.h"
#include "amf/amf_text.h"
#include "common/byte_writer.h"

namespace flvpack {
namespace {

constexpr std::string_view kMetaDataName = "onMetaData";
constexpr std::string_view kNoHashKey = "NoHashKey";

void CheckLength(const std::string& text, const char* what) {
    if (text.size() > amf::kMaxStringLength) {
        throw std::length_error(std::string("AMF0 ") + what + " longer than 65535 bytes");
    }
}

// Only strings are checked, because number and boolean texts become a fixed 8 bytes or 1 byte
// however long they are.
void CheckValue(const AmfValue& value) {
    if (value.type == AmfString) CheckLength(value.text, "string value");
}

// UI16 length, then the bytes; no marker.
template <typename Cursor>
void WriteString(Cursor& cursor, const std::string& text) {
    // The cast loses nothing, since longer texts were refused when they were added. "onMetaData"
    // is written as 00 0A and its ten bytes.
    be16(cursor, static_cast<uint16_t>(text.size()));
    bytes(cursor, text.data(), text.size());
}

template <typename Cursor>
void WriteDouble(Cursor& cursor, double value) {
    uint64_t bits;
    // Copying the bits avoids an aliasing violation, and be64 then fixes the byte order: 1.0
    // becomes 3F F0 and six zero bytes.
    std::memcpy(&bits, &value, sizeof bits);
    be64(cursor, bits);
}

template <typename Cursor>
void WriteValue(Cursor& cursor, const AmfValue& value) {
    switch (value.type) {
        case AmfNumber:
            be8(cursor, amf::kNumberMarker);
            WriteDouble(cursor, amf::TextToDouble(value.text));
            break;
        case AmfBoolean:
            be8(cursor, amf::kBooleanMarker);
            // The text is read as a decimal number modulo 256, so "1" gives 01, but "true" has no
            // digits and gives 00.
            be8(cursor, amf::TextToByte(value.text));
            break;
        case AmfString:
            be8(cursor, amf::kStringMarker);
            WriteString(cursor, value.text);
            break;
        case AmfUndefined:
            be8(cursor, amf::kUndefinedMarker);
            break;
    }
}

// Appends to a property set, both sequences or neither.
void Append(std::vector<std::string>& names, std::vector<AmfValue>& values,
            const std::string& propertyName, const AmfValue& value) {
    // Both checks come before the first push_back, so a refused property leaves the set untouched.
    CheckLength(propertyName, "property name");
    CheckValue(value);
    names.push_back(propertyName);
    // Copying the value can run out of memory after the name is stored. Taking the name back keeps
    // both vectors the same length, which WriteProperties needs when it indexes them together.
    try {
        values.push_back(value);
    } catch (...) {
        names.pop_back();
        throw;
    }
}

}  // namespace

AmfValue::AmfValue(std::string valueText, AmfValueType valueType)
    : text(std::move(valueText)), type(valueType) {
    // Each known type returns; a number cast to the enum that matches none falls through to the
    // throw, so WriteValue never has to handle it.
    switch (type) {
        case AmfNumber:
        case AmfBoolean:
        case AmfString:
        case AmfUndefined:
            return;
    }
    throw std::invalid_argument("unknown AMF0 value type " + std::to_string(int32_t{type}));
}

void AmfMessage::SetName(const std::string& newName) {
    CheckLength(newName, "message name");
    name = newName;
}

void AmfMessage::AddProperty(const std::string& propertyName, const AmfValue& value) {
    Append(firstNames, firstValues, propertyName, value);
}

void AmfMessage::AddSecondProperty(const std::string& propertyName, const AmfValue& value) {
    Append(secondNames, secondValues, propertyName, value);
}

template <typename Cursor>
void AmfMessage::WriteProperties(Cursor& cursor, const std::vector<std::string>& names,
                                 const std::vector<AmfValue>& values) const {
    // Tested before the NoHashKey case, so in this mode that name has no effect and all values are
    // written without names.
    if (valuesOnly) {
        for (const AmfValue& value : values) WriteValue(cursor, value);
        return;
    }
    // front() needs a non-empty set, which Encode ensures by writing null for an empty one. Only
    // the first name is compared, and any later properties are then ignored.
    if (names.front() == kNoHashKey) {
        // The set stands for one bare number; anything else writes nothing.
        if (values.front().type == AmfNumber) WriteValue(cursor, values.front());
        return;
    }
    // The ECMA array header that opens an onMetaData set is already written.
    if (name != kMetaDataName) be8(cursor, amf::kObjectMarker);
    for (size_t i = 0; i < names.size(); ++i) {
        WriteString(cursor, names[i]);
        WriteValue(cursor, values[i]);
    }
    be16(cursor, 0);  // empty name...
    be8(cursor, amf::kObjectEndMarker);
}

template <typename Cursor>
void AmfMessage::Encode(Cursor& cursor) const {
    be8(cursor, amf::kStringMarker);
    WriteString(cursor, name);
    const bool metaData = name == kMetaDataName;
    if (metaData) {
        be8(cursor, amf::kEcmaArrayMarker);
        be32(cursor, static_cast<uint32_t>(firstNames.size()));  // ECMA array count
    } else {
        be8(cursor, amf::kNumberMarker);
        WriteDouble(cursor, number);
    }
    if (firstNames.empty()) {
        be8(cursor, amf::kNullMarker);
    } else {
        WriteProperties(cursor, firstNames, firstValues);
    }
    // An onMetaData message ends here: its number and second set are never encoded, even when they
    // were set.
    if (metaData) return;
    if (secondNames.empty()) {
        be8(cursor, amf::kNullMarker);
    } else {
        WriteProperties(cursor, secondNames, secondValues);
    }
}

void AmfMessage::Serialize(uint8_t* output, int32_t* outLength) const {
    if (outLength == nullptr) return;
    if (output == nullptr) {
        // Runs the same Encode as a real write, so a caller can measure first, allocate that many
        // bytes and call again.
        ByteCounter counter;
        Encode(counter);
        *outLength = static_cast<int32_t>(counter.count);
        return;
    }
    // The writers advance this copy, so output still marks the start when the length is computed.
    uint8_t* cursor = output;
    Encode(cursor);
    *outLength = static_cast<int32_t>(cursor - output);
}

}  // namespace flvpack
