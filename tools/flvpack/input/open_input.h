// Opens one input of the command by what it is: an elementary stream read
// by the command's own readers, anything else through libavformat.
#ifndef FLVPACK_TOOLS_INPUT_OPEN_INPUT_H
#define FLVPACK_TOOLS_INPUT_OPEN_INPUT_H

#include <cstdint>
#include <memory>
#include <string>

#include "input/frame_rate.h"
#include "input/packet_source.h"

namespace flvtool {

struct InputOptions {
    FrameRate fps;  // elementary video; invalid: from the SPS, else 25
    bool video = true;
    bool audio = true;
    // A network source that sends nothing for this long has failed (so
    // that it can be opened again); 0: wait for ever.
    int64_t readTimeoutUs = 0;
    bool quiet = false;  // no messages from libavformat but fatal ones
    // A live source's packets as they arrive, each track in its order,
    // not interleaved by time (a server passes them on at once).
    bool arrivalOrder = false;
};

// What an input is, asked of its name before it is opened (an opened
// source says whether it is live: PacketSource::live()):
// a regular file, which can be read at its own pace and played again;
bool IsRegularFile(const std::string& path);
// a URL (scheme://), which can be opened again when it fails;
bool IsUrl(const std::string& input);
// a URL of a source that runs until it ends (a recording, not a file).
bool IsLiveUrl(const std::string& url);

// `name`: a path, a URL, or "-" for standard input. On failure returns null
// with one line in `error`.
std::unique_ptr<PacketSource> OpenInput(const std::string& name, const InputOptions& options,
                                        std::string& error);

}  // namespace flvtool

#endif
