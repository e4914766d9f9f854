// Reads AMF0 values, as an RTMP server sends them in its command messages
// (_result, _error, onStatus): enough to find a transaction id, a stream id
// and an object's "code", "level" and "description".
#ifndef FLVPACK_TOOLS_RTMP_AMF0_READER_H
#define FLVPACK_TOOLS_RTMP_AMF0_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace flvtool {

struct Amf0Value {
    enum class Type { Number, Boolean, String, Object, Null, Undefined, Array, Other };
    Type type = Type::Null;
    double number = 0;
    bool boolean = false;
    std::string string;
    // Object, ECMA array: properties; strict array: elements (unnamed).
    std::vector<std::pair<std::string, Amf0Value>> properties;

    // A property's string value, or "" (objects only).
    std::string Text(const std::string& name) const;
};

// Reads the values of a message one after another until its end; false
// when the bytes are not AMF0 (or nest deeper than 16).
bool ReadAmf0Values(const uint8_t* data, size_t size, std::vector<Amf0Value>& out);

}  // namespace flvtool

#endif
