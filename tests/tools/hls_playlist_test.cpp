// serve's HLS as text and answers: the playlists (golden), what a request
// path and query ask for, and what each request is answered in each state
// of the stream.
#include "serve/hls/hls_playlist.h"

#include <gtest/gtest.h>

#include <cmath>

#include "hls_media.h"
#include "serve/hls/hls_answer.h"
#include "serve/hls/hls_request.h"

namespace flvtool {
namespace {

using testing_hls::Video;

constexpr int64_t kWall = 1767225600000;  // 2026-01-01T00:00:00Z

// Builds a segmenter fed with video alone at 25 frames a second: a frame every 40 ms and a key
// frame on each whole second, so segments last exactly one second. Halves round up in the frame
// count: 1.5 s gives 37.5, so 38 frames, the last at 1480 ms. The wall clock runs with the media
// time, which is what makes the date-times in the expected playlists exact.
HlsSegmenter Fed(double seconds, HlsSettings settings = {}) {
    HlsSegmenter s(settings);
    const std::vector<uint8_t> h = testing_hls::Header(false);
    EXPECT_TRUE(s.Header(h.data(), h.size()));
    for (int i = 0; i < static_cast<int>(std::lround(seconds * 25)); ++i) {
        const uint32_t ms = static_cast<uint32_t>(i * 40);
        s.Media(Video(ms, i % 25 == 0), kWall + ms);
    }
    return s;
}

// The expected text follows from the feed. Frames reach 1480 ms, so segment 0 was closed by the
// key frame at 1000, and part 1.1 by the frame at 1400. Part 1.2 is still open and appears only as
// the preload hint. The hold-back of 0.603 is three part targets of 0.201, and the skip limit of
// 6.000 is six target durations.
TEST(HlsPlaylist, LowLatencyMediaPlaylist) {
    const HlsSegmenter s = Fed(1.5);
    EXPECT_EQ(MediaPlaylist(s, "?hs=ab", false),
              "#EXTM3U\n"
              "#EXT-X-VERSION:9\n"
              "#EXT-X-TARGETDURATION:1\n"
              "#EXT-X-PART-INF:PART-TARGET=0.201\n"
              "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=0.603,"
              "CAN-SKIP-UNTIL=6.000\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-MAP:URI=\"init0.mp4?hs=ab\"\n"
              "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z\n"
              "#EXT-X-PART:DURATION=0.200,URI=\"part0.0.m4s?hs=ab\",INDEPENDENT=YES\n"
              "#EXT-X-PART:DURATION=0.200,URI=\"part0.1.m4s?hs=ab\"\n"
              "#EXT-X-PART:DURATION=0.200,URI=\"part0.2.m4s?hs=ab\"\n"
              "#EXT-X-PART:DURATION=0.200,URI=\"part0.3.m4s?hs=ab\"\n"
              "#EXT-X-PART:DURATION=0.200,URI=\"part0.4.m4s?hs=ab\"\n"
              "#EXTINF:1.000,\n"
              "seg0.m4s?hs=ab\n"
              "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:01.000Z\n"
              "#EXT-X-PART:DURATION=0.200,URI=\"part1.0.m4s?hs=ab\",INDEPENDENT=YES\n"
              "#EXT-X-PART:DURATION=0.200,URI=\"part1.1.m4s?hs=ab\"\n"
              "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"part1.2.m4s?hs=ab\"\n");
}

TEST(HlsPlaylist, PlainAndDeltaAndMultivariant) {
    HlsSettings plain;
    // A part length of 0 turns low latency off: the part, hint and server-control lines go and the
    // version drops to 6. The key frame at 2000 ms closes segment 1; segment 2, still open, is not
    // listed.
    plain.partMs = 0;
    EXPECT_EQ(MediaPlaylist(Fed(2.5, plain), "", false),
              "#EXTM3U\n"
              "#EXT-X-VERSION:6\n"
              "#EXT-X-TARGETDURATION:1\n"
              "#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-MAP:URI=\"init0.mp4\"\n"
              "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00.000Z\n"
              "#EXTINF:1.000,\nseg0.m4s\n"
              "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:01.000Z\n"
              "#EXTINF:1.000,\nseg1.m4s\n");

    // Ten seconds, a window of 9: what ends more than 6 s before the end
    // is skipped; the parts of the last 3 s alone are listed.
    HlsSettings wide;
    // Segments 0 to 9 are complete and the window keeps nine, so the list begins at 1. Complete
    // parts reach 10.4 s: segment 3 ends at 4.0, 6.4 s before that, and is skipped, while segment
    // 4 ends 5.4 s before it and stays. That makes three skipped, and the first date-time left is
    // second 4.
    wide.window = 9;
    const HlsSegmenter s = Fed(10.5, wide);
    const std::string delta = MediaPlaylist(s, "", true);
    // The media sequence still counts the skipped segments: 1 plus 3 skipped gives 4 as the first
    // one written out.
    EXPECT_NE(delta.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos);
    EXPECT_NE(delta.find("#EXT-X-SKIP:SKIPPED-SEGMENTS=3\n#EXT-X-MAP:URI=\"init0.mp4\"\n"
                         "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:04.000Z\n#EXTINF"),
              std::string::npos)
        << delta;
    // Part 7.0 ends at 7.2 s, 3.2 s before the last complete part does; part 8.0 ends only 2.2 s
    // before it.
    EXPECT_EQ(delta.find("part7.0"), std::string::npos);
    EXPECT_NE(delta.find("part8.0"), std::string::npos);
    EXPECT_EQ(MediaPlaylist(s, "", false).find("EXT-X-SKIP"), std::string::npos);

    // The bandwidth is taken from the segmenter, so this pins the form of the line and not the
    // size of the muxed data. Only a video codec is named because the feed has no audio.
    EXPECT_EQ(MultivariantPlaylist(s, "cam/hls-1/media.m3u8"),
              "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=" +
                  std::to_string(s.peakBitsPerSecond()) +
                  ",CODECS=\"avc1.42c00a\",RESOLUTION=64x64\ncam/hls-1/media.m3u8\n");
}

TEST(HlsRequest, PathsAndQueries) {
    struct Case {
        const char* path;
        HlsResource resource;
        const char* stream;
        const char* session;
        uint64_t number;
        uint32_t part;
    };
    // The refused paths each break one rule: a part without its index, a negative number,
    // characters after the number, an empty session, a directory without the hls- prefix, a stream
    // name of three levels, an empty name, another extension.
    for (const Case c : {
             Case{"/cam.m3u8", HlsResource::Multivariant, "cam", "", 0, 0},
             Case{"/live/cam.m3u8", HlsResource::Multivariant, "live/cam", "", 0, 0},
             Case{"/live/cam/hls-1a2b/media.m3u8", HlsResource::Media, "live/cam", "1a2b", 0, 0},
             Case{"/cam/hls-1a2b/media.m3u8", HlsResource::Media, "cam", "1a2b", 0, 0},
             Case{"/live/cam/hls-9/init3.mp4", HlsResource::Init, "live/cam", "9", 3, 0},
             Case{"/live/cam/hls-9/seg12.m4s", HlsResource::Segment, "live/cam", "9", 12, 0},
             Case{"/live/cam/hls-9/part12.4.m4s", HlsResource::Part, "live/cam", "9", 12, 4},
             Case{"/live/cam/hls-9/part12.m4s", HlsResource::None, "", "", 0, 0},
             Case{"/live/cam/hls-9/seg-1.m4s", HlsResource::None, "", "", 0, 0},
             Case{"/live/cam/hls-9/seg1x.m4s", HlsResource::None, "", "", 0, 0},
             Case{"/live/cam/hls-/seg1.m4s", HlsResource::None, "", "", 0, 0},
             Case{"/live/cam/x/seg1.m4s", HlsResource::None, "", "", 0, 0},
             Case{"/a/b/c/hls-9/seg1.m4s", HlsResource::None, "", "", 0, 0},
             Case{"//cam.m3u8", HlsResource::None, "", "", 0, 0},
             Case{"/live/cam.flv", HlsResource::None, "", "", 0, 0},
         }) {
        HlsTarget t;
        const bool parsed = ParseHlsPath(c.path, t);
        EXPECT_EQ(parsed, c.resource != HlsResource::None) << c.path;
        if (!parsed) continue;
        EXPECT_EQ(t.resource, c.resource) << c.path;
        EXPECT_EQ(t.stream, c.stream) << c.path;
        EXPECT_EQ(t.session, c.session) << c.path;
        EXPECT_EQ(t.number, c.number) << c.path;
        EXPECT_EQ(t.part, c.part) << c.path;
    }
    struct Query {
        const char* query;
        bool bad, blocking;
        uint64_t msn;
        int64_t part;
        bool skip;
    };
    // A part of -1 means that none was asked for. A part without a segment number is bad, since it
    // says nothing about which segment it belongs to.
    for (const Query q :
         {Query{"", false, false, 0, -1, false}, Query{"_HLS_msn=12", false, true, 12, -1, false},
          Query{"_HLS_msn=12&_HLS_part=3&_HLS_skip=YES", false, true, 12, 3, true},
          Query{"hs=ab&_HLS_skip=v2", false, false, 0, -1, true},
          Query{"_HLS_part=3", true, false, 0, 3, false},
          Query{"_HLS_msn=x", true, true, 0, -1, false},
          Query{"_HLS_msn=1&_HLS_part=-1", true, true, 1, 0, false}}) {
        const HlsReload r = ParseHlsReload(q.query);
        EXPECT_EQ(r.bad, q.bad) << q.query;
        // For a bad query only the flag is checked, so the other values in those rows are not
        // expectations.
        if (q.bad) continue;
        EXPECT_EQ(r.blocking, q.blocking) << q.query;
        EXPECT_EQ(r.msn, q.msn) << q.query;
        EXPECT_EQ(r.part, q.part) << q.query;
        EXPECT_EQ(r.skip, q.skip) << q.query;
    }
    // The URI is relative to the multivariant playlist: resolved against /live/cam.m3u8 it gives
    // /live/cam/hls-1a/media.m3u8, a path of the form parsed above. Keeping "live/" in it would
    // double the directory.
    EXPECT_EQ(MediaPlaylistUri("live/cam", "1a"), "cam/hls-1a/media.m3u8");
}

TEST(HlsAnswer, HoldsAnswersOrRefusesByWhatExists) {
    const HlsSegmenter s = Fed(1.5);      // next part: 1.2
    // Frames end at 880 ms, so no second key frame has come to close segment 0.
    const HlsSegmenter empty = Fed(0.9);  // parts, but no segment yet
    struct Case {
        const char* path;
        const char* query;
        // Set when the request has already been held once. It must then be settled with what
        // exists: a playlist goes out as it stands, but a part that never came is a 404.
        bool waited;
        bool hold;
        int status;
        const char* cache;
    };
    const char* immutable = "public, max-age=31536000, immutable";
    // Segment 1 is open with parts 0 and 1 complete. A playlist request for segment 3 is therefore
    // held, while one for segment 4 is too far ahead and gets 400. Part 1.2, the hinted one, is
    // held; part 1.3 gets 404 at once. Errors are not to be stored, because a segment missing now,
    // such as 1, can exist a moment later.
    for (const Case c : {
             Case{"/cam.m3u8", "", false, false, 200, "no-cache"},
             Case{"/cam/hls-1/media.m3u8", "", false, false, 200, "public, max-age=1"},
             Case{"/cam/hls-1/media.m3u8", "_HLS_msn=1&_HLS_part=1", false, false, 200,
                  "public, max-age=1"},
             Case{"/cam/hls-1/media.m3u8", "_HLS_msn=1&_HLS_part=2", false, true, 0, ""},
             Case{"/cam/hls-1/media.m3u8", "_HLS_msn=1&_HLS_part=2", true, false, 200,
                  "public, max-age=1"},
             Case{"/cam/hls-1/media.m3u8", "_HLS_msn=3", false, true, 0, ""},
             Case{"/cam/hls-1/media.m3u8", "_HLS_msn=4", false, false, 400, "no-store"},
             Case{"/cam/hls-1/media.m3u8", "_HLS_part=1", false, false, 400, "no-store"},
             Case{"/cam/hls-1/init0.mp4", "", false, false, 200, immutable},
             Case{"/cam/hls-1/init1.mp4", "", false, false, 404, "no-store"},
             Case{"/cam/hls-1/seg0.m4s", "", false, false, 200, immutable},
             Case{"/cam/hls-1/seg1.m4s", "", false, false, 404, "no-store"},
             Case{"/cam/hls-1/part1.1.m4s", "", false, false, 200, immutable},
             Case{"/cam/hls-1/part1.2.m4s", "", false, true, 0, ""},
             Case{"/cam/hls-1/part1.2.m4s", "", true, false, 404, "no-store"},
             Case{"/cam/hls-1/part1.3.m4s", "", false, false, 404, "no-store"},
         }) {
        HlsTarget t;
        ASSERT_TRUE(ParseHlsPath(c.path, t)) << c.path;
        const HlsAnswer a =
            AnswerHls(s, "1", t, ParseHlsReload(c.query), "", "cam/hls-1/media.m3u8", c.waited);
        SCOPED_TRACE(std::string(c.path) + "?" + c.query);
        EXPECT_EQ(a.hold, c.hold);
        // A held request has no answer yet, so the status of 0 and the empty cache value in those
        // rows are never compared.
        if (c.hold) continue;
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.cacheControl, c.cache);
        // An entity tag comes with each 200 and with no error.
        EXPECT_EQ(a.etag.empty(), c.status != 200);
    }
    // A segment is its parts, sent as they are.
    HlsTarget seg;
    ASSERT_TRUE(ParseHlsPath("/cam/hls-1/seg0.m4s", seg));
    const HlsAnswer whole = AnswerHls(s, "1", seg, {}, "", "", false);
    ASSERT_EQ(whole.bytes.size(), 5u);
    // The pieces are compared as handles and not by content, so a copy of the part's bytes would
    // fail here.
    EXPECT_EQ(whole.bytes[0], s.Find(0)->parts[0].bytes);
    // Before its first segment is complete, a stream's first playlist waits for it.
    HlsTarget first;
    ASSERT_TRUE(ParseHlsPath("/cam.m3u8", first));
    EXPECT_TRUE(AnswerHls(empty, "1", first, {}, "", "", false).hold);
    // Once the wait is over and there is still no segment, the viewer gets 503 and is not held
    // again.
    EXPECT_EQ(AnswerHls(empty, "1", first, {}, "", "", true).status, 503);
}

}  // namespace
}  // namespace flvtool
