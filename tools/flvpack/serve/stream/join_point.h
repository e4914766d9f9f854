// Where a viewer joining a live stream starts: the header and the cached
// GOP (empty before the source has given its first key frame), and the
// number of the last tag they hold; later tags reach it through its
// thread's fan-out.
#ifndef FLVPACK_TOOLS_SERVE_JOIN_POINT_H
#define FLVPACK_TOOLS_SERVE_JOIN_POINT_H

#include <cstdint>
#include <vector>

#include "serve/stream/live_tag.h"

namespace flvtool {

struct JoinPoint {
    TagPtr header;  // null until the source has connected
    std::vector<TagPtr> gop;
    uint64_t seq = 0;
    bool ended = false;
    bool hasVideo = false;
};

}  // namespace flvtool

#endif
