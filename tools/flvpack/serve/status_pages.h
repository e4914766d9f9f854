// The server's state for people and for monitoring: /streams as JSON and
// /metrics in Prometheus's text format.
#ifndef FLVPACK_TOOLS_SERVE_STATUS_PAGES_H
#define FLVPACK_TOOLS_SERVE_STATUS_PAGES_H

#include <string>
#include <vector>

#include "serve/viewer_stats.h"

namespace flvtool {

std::string StreamsJson(const std::vector<StreamStatus>& streams);
std::string Metrics(const std::vector<StreamStatus>& streams);

}  // namespace flvtool

#endif
