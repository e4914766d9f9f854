// How every live stream of the server reads its source and what it caches:
// the settings `serve` passes to each LiveStream it makes.
#ifndef FLVPACK_TOOLS_SERVE_STREAM_OPTIONS_H
#define FLVPACK_TOOLS_SERVE_STREAM_OPTIONS_H

#include <cstddef>

#include "input/open_input.h"

namespace flvtool {

struct StreamOptions {
    InputOptions input;
    bool loop = false;  // a file starts again at its end, time running on
    size_t gopCacheMaxBytes = 32u << 20;
    size_t gopCacheMaxTags = 4096;
};

}  // namespace flvtool

#endif
