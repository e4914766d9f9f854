// Reading an input stream whole: a file, a FIFO or device, or "-" for
// standard input.
#ifndef FLVPACK_TOOLS_INPUT_FILE_H
#define FLVPACK_TOOLS_INPUT_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace flvtool {

// On failure returns false with one line naming the input and the reason.
bool ReadInput(const std::string& path, std::vector<uint8_t>& out, std::string& error);

}  // namespace flvtool

#endif
