// The server's state for people and for monitoring: /streams as JSON and
// /metrics in Prometheus's text format.
#ifndef FLVPACK_TOOLS_SERVE_STATUS_PAGES_H
#define FLVPACK_TOOLS_SERVE_STATUS_PAGES_H

#include <string>
#include <vector>

#include "serve/tally.h"
#include "serve/viewer_stats.h"

namespace flvtool {

std::string StreamsJson(const std::vector<StreamStatus>& streams);
// Per stream and for the server as a whole: no series per viewer, so that
// the number of series stays bounded.
std::string Metrics(const std::vector<StreamStatus>& streams, const Tally& tally);

}  // namespace flvtool

#endif
