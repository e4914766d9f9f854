/*
 * Builds RTMP command bodies: Command fills a message with the name, the transaction and the
 * values, and Encode turns it into bytes.
 */
#include "rtmp/amf0_commands.h"

namespace flvtool {

std::vector<uint8_t> Encode(const flvpack::AmfMessage& m) {
    // Serialized twice: without a buffer to learn the length, then into a vector of that size.
    int32_t length = 0;
    m.Serialize(nullptr, &length);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    m.Serialize(bytes.data(), &length);
    return bytes;
}

flvpack::AmfValue AmfText(const std::string& s) { return flvpack::AmfValue(s, flvpack::AmfString); }

flvpack::AmfValue AmfNumber(double n) {
    return flvpack::AmfValue(std::to_string(n), flvpack::AmfNumber);
}

std::vector<uint8_t> Command(const std::string& name, double transaction,
                             const std::vector<flvpack::AmfValue>& values) {
    flvpack::AmfMessage m;
    m.SetName(name);
    m.SetNumber(transaction);
    m.SetValuesOnly(true);
    for (const auto& value : values) m.AddSecondProperty("", value);
    return Encode(m);
}

}  // namespace flvtool
