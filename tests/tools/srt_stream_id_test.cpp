// The stream ids SRT callers send: the access-control form hardware
// encoders speak, the short forms, the stream key in the resource or in
// s=, and the refusals each with SRT's rejection code.
#include "serve/srt/srt_stream_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvtool {
namespace {

TEST(SrtStreamId, TheFormsCallersSend) {
    using Mode = SrtStreamId::Mode;
    struct Case {
        std::string id;
        Mode mode;
        std::string resource, query, user;
    };
    const std::vector<Case> cases = {
        {"#!::r=live/cam,m=publish", Mode::Publish, "live/cam", "", ""},
        {"#!::m=publish,r=live/cam?key=s3cretkey", Mode::Publish, "live/cam", "key=s3cretkey", ""},
        // s= is the key when the resource has none; the resource's wins.
        {"#!::r=live/cam,m=publish,s=s3cretkey,u=van", Mode::Publish, "live/cam", "key=s3cretkey",
         "van"},
        {"#!::r=live/cam?key=a,s=b,m=publish", Mode::Publish, "live/cam", "key=a", ""},
        {"#!::r=live/cam?token=t&x=1,s=k", Mode::Request, "live/cam", "token=t&x=1&key=k", ""},
        // No m=: a request, as SRT defines; h= and t=stream are taken.
        {"#!::r=live/cam,h=origin.example,t=stream", Mode::Request, "live/cam", "", ""},
        {"#!::r=cam,m=request", Mode::Request, "cam", "", ""},
        {"publish:live/gst", Mode::Publish, "live/gst", "", ""},
        {"publish:live/gst?key=s3cretkey", Mode::Publish, "live/gst", "key=s3cretkey", ""},
        {"read:live/gst", Mode::Request, "live/gst", "", ""},
        {"request:live/gst", Mode::Request, "live/gst", "", ""},
        {"play:live/gst", Mode::Request, "live/gst", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        SrtStreamId id;
        int code = 0;
        std::string why;
        ASSERT_TRUE(ParseSrtStreamId(c.id, id, code, why)) << why;
        EXPECT_EQ(id.mode, c.mode);
        EXPECT_EQ(id.resource, c.resource);
        EXPECT_EQ(id.query, c.query);
        EXPECT_EQ(id.user, c.user);
    }
}

TEST(SrtStreamId, RefusedWithACodeAndWhy) {
    struct Case {
        std::string id;
        int code;
        std::string why;  // the start of it
    };
    const std::vector<Case> cases = {
        {"", srt_reject::kBadRequest, "no stream id"},
        {"live/cam", srt_reject::kBadRequest, "a stream id of neither form"},
        {"#!::m=publish", srt_reject::kBadRequest, "no resource"},
        {"#!::r=,m=publish", srt_reject::kBadRequest, "no resource"},
        {"#!::r=live/cam,m=bidirectional", srt_reject::kBadMode, "mode \"bidirectional\""},
        {"#!::r=live/cam,t=file", srt_reject::kNotSupportedMedia, "type \"file\""},
        {"#!::r=live/cam,x=1", srt_reject::kBadRequest, "unknown stream id key \"x\""},
        {"#!::r=live/cam,m", srt_reject::kBadRequest, "a stream id field without a value"},
        {"push:live/cam", srt_reject::kBadMode, "mode \"push\""},
        {"publish:", srt_reject::kBadRequest, "no stream name"},
        {std::string(600, 'a'), srt_reject::kBadRequest, "the stream id is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.substr(0, 40));
        SrtStreamId id;
        int code = 0;
        std::string why;
        EXPECT_FALSE(ParseSrtStreamId(c.id, id, code, why));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
}

}  // namespace
}  // namespace flvtool
