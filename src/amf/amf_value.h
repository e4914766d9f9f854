// One AMF0 property value, held as text and converted at encoding time.
#ifndef FLVPACK_AMF_AMF_VALUE_H
#define FLVPACK_AMF_AMF_VALUE_H

#include <cstdint>
#include <string>

namespace flvpack {

// Each code equals the AMF0 marker it produces.
enum AmfValueType : int32_t {
    AmfNumber = 0,     // text is a decimal number (atof grammar)
    AmfBoolean = 1,    // text is an integer (atoi grammar), low 8 bits kept
    AmfString = 2,     // text is the string's bytes
    AmfUndefined = 6,  // text is not read
};

struct AmfValue {
    // Throws std::invalid_argument for a type other than the four above: a
    // value that encodes to nothing would leave its property name dangling
    // and corrupt the AMF0 stream.
    AmfValue(std::string text, AmfValueType type);

    std::string text;
    AmfValueType type;
};

}  // namespace flvpack

#endif
