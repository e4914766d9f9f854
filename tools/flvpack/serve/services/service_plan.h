// Which services a stream gets, by its name: recorded when --record is
// given and one of its patterns names the stream (none: every stream), and
// pushed to each --push target given for that name. A pure rule, decided
// once per stream as it is made.
#ifndef FLVPACK_TOOLS_SERVE_SERVICE_PLAN_H
#define FLVPACK_TOOLS_SERVE_SERVICE_PLAN_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rtmp/rtmp_url.h"

namespace flvtool {

struct ServicePlan {
    bool record = false;
    std::vector<RtmpTarget> pushes;
};

class ServicePlanner {
public:
    // `recording`: --record was given; `patterns`: --record-streams, as the
    // shell's (* and ? never cross a '/'); `pushes`: NAME and URL of each
    // --push (URLs checked when the options were read; one that does not
    // parse is left out); `insecure`: RTMPS targets' certificates unchecked.
    ServicePlanner(bool recording, std::vector<std::string> patterns,
                   const std::vector<std::pair<std::string, std::string>>& pushes, bool insecure);
    ServicePlan For(const std::string& stream) const;

private:
    bool recording_;
    std::vector<std::string> patterns_;
    std::map<std::string, std::vector<RtmpTarget>> pushes_;
};

}  // namespace flvtool

#endif
