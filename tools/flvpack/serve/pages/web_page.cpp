#include "serve/pages/web_page.h"

namespace flvtool {

extern const char* const kMpegtsJs;
extern const unsigned long kMpegtsJsSize;
extern const char* const kHlsJs;
extern const unsigned long kHlsJsSize;
extern const char* const kIndexHtml;
extern const unsigned long kIndexHtmlSize;

const std::string& MpegtsJs() {
    static const std::string js(kMpegtsJs, kMpegtsJsSize);
    return js;
}

const std::string& HlsJs() {
    static const std::string js(kHlsJs, kHlsJsSize);
    return js;
}

// serve/pages/web/index.html, built in: it lists the streams from /streams and
// plays the chosen one (?stream=NAME plays it at once; &over=ws over
// WebSocket, wss:// on an https page) with mpegts.js, set up for live;
// &over=hls, or a browser without MSE, plays its HLS (hls.js, or the
// browser's own).
const std::string& IndexPage() {
    static const std::string page(kIndexHtml, kIndexHtmlSize);
    return page;
}

}  // namespace flvtool
