// Signed play URLs, as nginx's secure_link hands them out: a web backend
// that knows the server's play secret gives a viewer
//   /APP/NAME.flv?expires=UNIX&token=HEX
// where HEX is the HMAC-SHA256, keyed with the secret, of everything
// before "&token=" (the path and "?expires=UNIX"), in lowercase hex. The
// server holds no list of tokens: any it can recompute, before its
// expiry, is good.
#ifndef FLVPACK_TOOLS_SERVE_PLAY_TOKEN_H
#define FLVPACK_TOOLS_SERVE_PLAY_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace flvtool {

enum class PlayToken {
    Good,
    Missing,  // no expires= or token=
    Expired,
    Wrong,  // not the secret's signature of this path and expiry
};

// `path` as requested (the stream's URL path), `query` after '?'.
PlayToken CheckPlayToken(const std::string& secret, const std::string& path,
                         const std::string& query, int64_t nowUnix);

// The token for `path` valid until `expiresUnix` (the backend's side, for
// tests and tools).
std::string SignPlayPath(const std::string& secret, const std::string& path, int64_t expiresUnix);

}  // namespace flvtool

#endif
