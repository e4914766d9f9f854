// gzip (RFC 1952) of a small text in one piece, with zlib: playlists for
// the clients that send "Accept-Encoding: gzip".
#ifndef FLVPACK_TOOLS_SERVE_GZIP_H
#define FLVPACK_TOOLS_SERVE_GZIP_H

#include <string>

namespace flvtool {

// Empty when zlib fails (the text then goes as it is).
std::string Gzip(const std::string& text);

// Whether an Accept-Encoding header takes gzip (a q of 0 refuses it).
bool AcceptsGzip(const std::string* acceptEncoding);

}  // namespace flvtool

#endif
