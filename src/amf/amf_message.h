// An AMF0 message: a name, a number and two property sets, and its encoder.
//
// Two shapes:
//   "onMetaData"   02 name 08 count properties 00 00 09
//   command-style  02 name 00 number first-set second-set
// where a command-style set is written as an object (03 ... 00 00 09), as a
// bare list of values (valuesOnly), as one number (first name "NoHashKey"),
// or as null (05) when empty.
#ifndef FLVPACK_AMF_AMF_MESSAGE_H
#define FLVPACK_AMF_AMF_MESSAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "amf/amf_value.h"

namespace flvpack {

class AmfMessage {
public:
    AmfMessage() = default;

    // Names, property names and string values are limited to AMF0's UI16
    // length: longer ones throw std::length_error and leave the message as it
    // was.
    void SetName(const std::string& newName);
    void AddProperty(const std::string& propertyName, const AmfValue& value);
    void AddSecondProperty(const std::string& propertyName, const AmfValue& value);
    void SetNumber(double value) { number = value; }
    void SetValuesOnly(bool value) { valuesOnly = value; }

    // Encodes the message at `output` and stores its length in *outLength.
    // A null `output` only measures (nothing is written); a null `outLength`
    // does nothing at all. `output` must have room for the whole encoding.
    void Serialize(uint8_t* output, int32_t* outLength) const;

private:
    template <typename Cursor>
    void Encode(Cursor& cursor) const;
    template <typename Cursor>
    void WriteProperties(Cursor& cursor, const std::vector<std::string>& names,
                         const std::vector<AmfValue>& values) const;

    std::string name;
    double number = 0.0;
    bool valuesOnly = false;
    std::vector<std::string> firstNames;
    std::vector<AmfValue> firstValues;
    std::vector<std::string> secondNames;
    std::vector<AmfValue> secondValues;
};

}  // namespace flvpack

#endif
