// `flvpack serve ARGS`: options, then the server until Ctrl-C.
#ifndef FLVPACK_TOOLS_SERVE_SERVE_COMMAND_H
#define FLVPACK_TOOLS_SERVE_SERVE_COMMAND_H

#include <set>
#include <string>

#include "serve/serve_options.h"

namespace flvtool {

extern const char kServeUsage[];
int RunServe(int argc, char** argv);

// The lines of a --config file as read (`path` names it in `why`): a
// long option's name without its dashes, its value after a space; `stream
// NAME=INPUT` for a stream; blank lines and # comments. `names`: the
// streams named so far. False at the first wrong line, named by its number.
bool ParseServeConfig(const std::string& text, const std::string& path, ServeOptions& options,
                      std::set<std::string>& names, std::string& why);

}  // namespace flvtool

#endif
