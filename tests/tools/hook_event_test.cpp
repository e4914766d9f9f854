// The JSON a web backend gets for each event: fields in a fixed order,
// the client's query as it sent it (escaped for JSON, never raw bytes a
// parser refuses), a viewer's figures only at its end.
#include "serve/backend/hook_event.h"

#include <gtest/gtest.h>

#include <string>

using namespace flvtool;

TEST(HookEvent, BodiesAsTheBackendReadsThem) {
    HookEvent play;
    play.event = "play";
    play.app = "live";
    play.name = "cam";
    play.query = "token=a\"b\\c&x=1";
    play.client = "[::1]:5000";
    play.protocol = "wss";
    play.id = "00ff";
    play.time = 1798243200;
    HookEvent stop = play;
    stop.event = "stop";
    stop.ended = true;
    stop.bytes = 123456;
    stop.seconds = 2.5;
    stop.framesDropped = 7;
    HookEvent record;
    record.event = "record";
    record.app = "live";
    record.name = "cam";
    record.id = "01";
    record.time = 1798243205;
    record.recorded = true;
    record.path = "rec/live/cam/20261226-081500.flv";
    record.start = 1798243200;
    record.duration = 5.04;
    record.bytes = 230000;
    HookEvent unpublish = play;
    unpublish.event = "unpublish";
    unpublish.protocol = "rtmp";
    unpublish.videoCodec = "hevc";
    unpublish.audioCodec = "opus";
    record.videoCodec = "av1";  // and no audio
    HookEvent bytes = play;
    bytes.query = std::string("k=\xff\xfe") + "\x01";
    bytes.app.clear();
    const struct {
        const HookEvent& event;
        const char* json;
    } cases[] = {
        {play, R"({"event":"play","app":"live","name":"cam","query":"token=a\"b\\c&x=1",)"
               R"("client":"[::1]:5000","protocol":"wss","id":"00ff","time":1798243200})"},
        {stop, R"({"event":"stop","app":"live","name":"cam","query":"token=a\"b\\c&x=1",)"
               R"("client":"[::1]:5000","protocol":"wss","id":"00ff","time":1798243200,)"
               R"("bytes":123456,"seconds":2.5,"framesDropped":7})"},
        // A publication's end and a recording name the stream's codecs.
        {unpublish, R"({"event":"unpublish","app":"live","name":"cam","query":"token=a\"b\\c&x=1",)"
                    R"("client":"[::1]:5000","protocol":"rtmp","id":"00ff","time":1798243200,)"
                    R"("video":"hevc","audio":"opus"})"},
        // A file recorded: no client, the file's figures.
        {record,
         R"({"event":"record","app":"live","name":"cam","id":"01","time":1798243205,)"
         R"("video":"av1","path":"rec/live/cam/20261226-081500.flv","start":1798243200,"duration":5.04,)"
         R"("bytes":230000})"},
        // Not UTF-8: replaced (U+FFFD); a control character escaped.
        {bytes,
         "{\"event\":\"play\",\"app\":\"\",\"name\":\"cam\",\"query\":\"k=\xef\xbf\xbd\xef\xbf\xbd"
         "\\u0001\",\"client\":\"[::1]:5000\",\"protocol\":\"wss\",\"id\":\"00ff\","
         "\"time\":1798243200}"},
    };
    for (const auto& c : cases) EXPECT_EQ(HookBody(c.event), c.json);
}
