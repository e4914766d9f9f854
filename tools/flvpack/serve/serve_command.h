// `flvpack serve ARGS`: options, then the server until Ctrl-C.
#ifndef FLVPACK_TOOLS_SERVE_SERVE_COMMAND_H
#define FLVPACK_TOOLS_SERVE_SERVE_COMMAND_H

namespace flvtool {

extern const char kServeUsage[];
int RunServe(int argc, char** argv);

}  // namespace flvtool

#endif
