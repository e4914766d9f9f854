// The server's state for people and for monitoring: /streams as JSON and
// /metrics in Prometheus's text format.
#ifndef FLVPACK_TOOLS_SERVE_STATUS_PAGES_H
#define FLVPACK_TOOLS_SERVE_STATUS_PAGES_H

#include <string>
#include <vector>

#include "serve/base/tally.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

// /streams: every stream and each of its viewers (their addresses: for
// this machine and --stats-allow only).
std::string StreamsJson(const std::vector<StreamStatus>& streams);
// /list: what anyone may know, for the page: the streams without their
// viewers, and whether they play from signed URLs only.
std::string PublicStreamsJson(const std::vector<StreamStatus>& streams, bool signedUrls);
// Per stream and for the server as a whole: no series per viewer, so that
// the number of series stays bounded.
std::string Metrics(const std::vector<StreamStatus>& streams, const Tally& tally);

}  // namespace flvtool

#endif
