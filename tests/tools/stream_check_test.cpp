// The live benchmark's viewer check must fail on each way a stream can be
// broken, or its "no viewer got a broken stream" means nothing: a stream
// built here, fed in pieces of every size, then one fault at a time.
#include "stream_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "flv_source.h"

namespace livebench {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low n bytes of v, highest first, as FLV stores its numbers: Be(out, 0x1234, 3) adds
// 00 12 34. n may be at most 4, since a shift of 32 or more on a uint32_t is undefined.
void Be(Bytes& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes an 11-byte tag header, the body, and a 4-byte PreviousTagSize that counts header and body
// but not itself. The timestamp is split: its low 24 bits come first, its top 8 in a byte of their
// own. The faults below find their bytes by these offsets, so a change of layout here must be
// carried there.
void Tag(Bytes& out, uint8_t type, uint32_t ms, const Bytes& body) {
    out.push_back(type);
    Be(out, static_cast<uint32_t>(body.size()), 3);
    Be(out, ms & 0xFFFFFF, 3);
    out.push_back(static_cast<uint8_t>(ms >> 24));
    Be(out, 0, 3);
    out.insert(out.end(), body.begin(), body.end());
    Be(out, static_cast<uint32_t>(11 + body.size()), 4);
}

// A video frame: one NAL unit whose bytes are the frame's number.
Bytes Frame(int n, bool key) {
    // 0x17 marks an AVC key frame and 0x27 an inter frame; the 1 says NAL units follow, and the
    // three zeros are the composition time. With the 4-byte length and 40 bytes of payload a body
    // is 49 bytes, so a whole tag is 11 + 49 + 4 = 64.
    Bytes b = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0};
    Be(b, 40, 4);
    // The start moves by 7 with each frame, so any two of the twelve differ in every byte and one
    // cannot pass for another.
    for (int i = 0; i < 40; ++i) b.push_back(static_cast<uint8_t>(n * 7 + i));
    return b;
}

struct Stream {
    Bytes header;             // FLV header, script data, AVC sequence header
    std::vector<Bytes> tags;  // the frames, one tag each
};

Stream Make() {
    Stream s;
    // Nine bytes of FLV header with only the video flag set, then the zero PreviousTagSize that
    // stands before the first tag.
    s.header = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
    Tag(s.header, 18, 0, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 5});
    Tag(s.header, 9, 0, {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 0});
    for (int i = 0; i < 12; ++i) {
        Bytes t;
        // Frames lie 40 ms apart, with key frames at 0, 4 and 8; the frame lists in the tests
        // depend on both.
        Tag(t, 9, static_cast<uint32_t>(40 * i), Frame(i, i % 4 == 0));
        s.tags.push_back(t);
    }
    return s;
}

// Each test gets the stream twice: as a file loaded into source_, and as tags from which responses
// are put together. What StreamCheck compares therefore comes from the same bytes, except where a
// test edits them.
class StreamCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        stream_ = Make();
        path_ = ::testing::TempDir() + "stream_check_source.flv";
        Bytes file = stream_.header;
        for (const Bytes& t : stream_.tags) file.insert(file.end(), t.begin(), t.end());
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        std::string error;
        // A fatal failure in SetUp keeps the test body from running against a source that did not
        // load.
        ASSERT_TRUE(source_.Load(path_, error)) << error;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // The response with the given frames, chunked in pieces of `chunk`
    // bytes, fed `piece` bytes at a time; the check's error, or "".
    std::string Run(const std::vector<size_t>& frames, size_t chunk, size_t piece,
                    const Bytes* edited = nullptr) {
        // With `edited` given, `frames` is ignored.
        const Bytes body = edited ? *edited : Body(frames);
        std::string http = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        Bytes wire(http.begin(), http.end());
        // `chunk` must not be 0, or the loop never ends. No zero-length chunk is written after the
        // last one, because the check reports the end of the body as an error.
        for (size_t at = 0; at < body.size(); at += chunk) {
            const size_t n = std::min(chunk, body.size() - at);
            char line[16];
            // Chunk sizes are hexadecimal: 50 goes out as "32", 100000 as "186a0".
            const int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
            wire.insert(wire.end(), line, line + len);
            wire.insert(wire.end(), body.begin() + static_cast<long>(at),
                        body.begin() + static_cast<long>(at + n));
            wire.push_back('\r');
            wire.push_back('\n');
        }
        return Feed(wire, piece);
    }
    // Feeds a new StreamCheck, so no state passes from one run to the next, and stops at the first
    // piece it refuses. `piece` must not be 0. The counters are stored only when all the bytes
    // were accepted; after an error they keep their earlier values.
    std::string Feed(const Bytes& wire, size_t piece) {
        struct Sink : StreamCheck::FrameSink {
            void Frame(int, bool) override {}
            void FirstKeyByte() override {}
        } sink;
        StreamCheck check(source_);
        for (size_t at = 0; at < wire.size(); at += piece) {
            if (!check.Feed(wire.data() + at, std::min(piece, wire.size() - at), sink))
                return check.error();
        }
        frames_ = check.frames();
        skipped_ = check.framesSkipped();
        return "";
    }
    Bytes Body(const std::vector<size_t>& frames) {
        Bytes body = stream_.header;
        for (size_t f : frames)
            body.insert(body.end(), stream_.tags[f].begin(), stream_.tags[f].end());
        return body;
    }

    Stream stream_;
    std::string path_;
    FlvSource source_;
    uint64_t frames_ = 0, skipped_ = 0;
};

// Frame 4 is a key frame, so a viewer may start there. The sizes range from one byte, which splits
// every header and number, to more than the whole response.
TEST_F(StreamCheckTest, AGoodStreamInPiecesOfAnySize) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
        for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{100000}}) {
            EXPECT_EQ(Run({4, 5, 6, 8, 9}, chunk, piece), "") << chunk << "/" << piece;
            EXPECT_EQ(frames_, 5u);
            EXPECT_EQ(skipped_, 1u);  // frame 7, skipped to the key frame 8
        }
    }
}

TEST_F(StreamCheckTest, EachFaultIsCaught) {
    Bytes badPrevious = Body({0, 1});
    // The last byte of the body is the low byte of frame 1's PreviousTagSize, so 60 becomes 61.
    badPrevious.back() ^= 1;
    Bytes strangeFrame = Body({0, 1});
    strangeFrame[strangeFrame.size() - 5] ^= 0xFF;  // the last byte of frame 1's body
    Bytes longNal = Body({0});
    // Counted back from the end: 4 bytes of PreviousTagSize, 40 of payload, then the low byte of
    // the length.
    longNal[longNal.size() - 4 - 40 - 1] = 41;  // the NAL unit's length, one too many
    Bytes earlier = Body({4, 5});
    // Byte 6 of a tag is the low byte of its timestamp. Frame 5's 200 ms fits in that byte, so
    // clearing it gives 0.
    earlier[earlier.size() - stream_.tags[5].size() + 6] = 0;  // frame 5 at 0 ms, after 160 ms
    Bytes badHeader = Body({0});
    badHeader[3] = 2;  // FLV version
    const struct {
        const char* what;
        std::vector<size_t> frames;
        const Bytes* edited;
        const char* error;
    } cases[] = {
        {"starts on a P-frame", {1, 2}, nullptr, "the first frame is not a key frame"},
        {"skips to a P-frame", {0, 1, 3}, nullptr, "a skip to frame 3, not a key frame"},
        {"goes back", {4, 5, 5}, nullptr, "frame 5 after frame 5"},
        {"PreviousTagSize", {}, &badPrevious, "PreviousTagSize does not match"},
        {"a frame not the source's", {}, &strangeFrame, "a video frame that is not the source's"},
        {"a NAL unit past its tag", {}, &longNal, "a NAL unit past its tag"},
        {"time goes back", {}, &earlier, "video time went back from 160 to 0"},
        {"FLV header", {}, &badHeader, "bad FLV header"},
    };
    for (const auto& c : cases) {
        // Chunks of 50 and pieces of 13 both cut through the 64-byte tags. The whole message is
        // compared, so a fault caught for another reason fails too.
        EXPECT_EQ(Run(c.frames, 50, 13, c.edited), c.error) << c.what;
    }
}

// These responses go straight to Feed, since Run can only write a 200 with well-formed chunks.
TEST_F(StreamCheckTest, HttpFraming) {
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(Feed(Bytes(notFound.begin(), notFound.end()), 5), "response: HTTP/1.1 404 Not Found");
    // The chunk announces 3 bytes, "FLV", and "xx" stands where its CRLF belongs.
    const std::string badChunk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nFLVxx";
    EXPECT_EQ(Feed(Bytes(badChunk.begin(), badChunk.end()), 1), "no CRLF after a chunk");
    const std::string ended = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    EXPECT_EQ(Feed(Bytes(ended.begin(), ended.end()), 4), "the body ended (last chunk)");
}

}  // namespace
}  // namespace livebench
