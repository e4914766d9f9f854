// The page at / and the player it uses, both served from the command
// itself: nothing is fetched from elsewhere when it runs.
#ifndef FLVPACK_TOOLS_SERVE_WEB_PAGE_H
#define FLVPACK_TOOLS_SERVE_WEB_PAGE_H

#include <string>

namespace flvtool {

const std::string& IndexPage();
// mpegts.js as npm installed it at build time; empty when this build has
// none (then the page says so).
const std::string& MpegtsJs();
// hls.js, the same way: the page's HLS player where the browser has none.
const std::string& HlsJs();

}  // namespace flvtool

#endif
