// The files serve reads its settings and secrets from are the operator's,
// but what stands at their names is not always a file: a link to
// /dev/zero, a FIFO nobody writes into, a directory given by mistake. Each
// is read whole, only when it is a regular file and only up to a bound, so
// that no such name can hold the server or fill its memory.
#ifndef FLVPACK_TOOLS_SERVE_TEXT_FILE_H
#define FLVPACK_TOOLS_SERVE_TEXT_FILE_H

#include <cstddef>
#include <string>

namespace flvtool {

constexpr size_t kSettingsFileLimit = size_t{1} << 20;  // a config, a key list, a certificate
constexpr size_t kSecretFileLimit = size_t{64} << 10;   // a key, a secret, a token

// The whole of PATH in `out`; false with `why`, the reason without the path
// ("not a regular file (a FIFO)", "larger than 64 KiB, ...", or the
// system's).
bool ReadTextFile(const std::string& path, size_t limit, std::string& out, std::string& why);

}  // namespace flvtool

#endif
