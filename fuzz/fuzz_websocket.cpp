// The reader of what WebSocket viewers send, on arbitrary bytes: no crash,
// progress on every call, control payloads within their bound, and the
// same events whether the bytes come at once or one at a time.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "serve/net/websocket.h"

using namespace flvtool;

namespace {

std::vector<int> Events(const uint8_t* data, size_t size, size_t step) {
    WebSocketReader reader;
    std::vector<int> events;
    size_t at = 0;
    while (at < size) {
        const size_t n = std::min(step, size - at);
        size_t done = 0;
        while (done < n) {
            WebSocketReader::Event e;
            const size_t taken = reader.Read(data + at + done, n - done, e);
            FUZZ_CHECK(taken > 0 && taken <= n - done);
            done += taken;
            if (e == WebSocketReader::Event::None) continue;
            if (e == WebSocketReader::Event::Ping)
                FUZZ_CHECK(reader.payloadSize() <= kWsMaxControl);
            events.push_back(static_cast<int>(e) * 65536 +
                             (e == WebSocketReader::Event::Close ? reader.closeCode() : 0));
            if (e == WebSocketReader::Event::Bad) return events;
        }
        at += n;
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FUZZ_CHECK(Events(data, size, size == 0 ? 1 : size) == Events(data, size, 1));
    return 0;
}
