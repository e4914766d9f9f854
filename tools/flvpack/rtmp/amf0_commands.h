// RTMP's commands as AMF0, written with the library's own encoder (the
// same bytes as its onMetaData): for the publisher and the server's side.
// Included by the RTMP floor's own sources only: it reaches the library's
// internals.
#ifndef FLVPACK_TOOLS_RTMP_AMF0_COMMANDS_H
#define FLVPACK_TOOLS_RTMP_AMF0_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "amf/amf_message.h"

namespace flvtool {

std::vector<uint8_t> Encode(const flvpack::AmfMessage& m);
flvpack::AmfValue AmfText(const std::string& s);
flvpack::AmfValue AmfNumber(double n);

// NAME TRANSACTION null VALUES...: a command, or an answer, with a null
// command object and plain values.
std::vector<uint8_t> Command(const std::string& name, double transaction,
                             const std::vector<flvpack::AmfValue>& values);

}  // namespace flvtool

#endif
