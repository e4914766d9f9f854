// The fMP4 of serve's HLS: a fragment's bytes exactly, and an init
// section whose boxes nest as ISO BMFF says, each size filling its parent.
#include "serve/hls/fmp4_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "avc_config.h"

namespace flvtool {
namespace {

// Covers two tracks of one sample each, with a third run that has no samples and must leave no
// traf behind.
TEST(Fmp4Writer, FragmentBytes) {
    const uint8_t picture[] = {0, 0, 0, 2, 0x65, 0x88};
    const uint8_t sound[] = {0x21, 0x10};
    // The sample is 6 bytes long, lasts 3600 units and is shown 1800 units before its decode time;
    // the negative offset needs a trun of version 1, whose offsets are signed.
    const Fmp4Sample video[] = {{picture, 6, 3600, -1800, true}};
    const Fmp4Sample audio[] = {{sound, 2, 1024, 0, true}};
    // The start time is 2^32, one more than 32 bits hold, so it comes out right only in a tfdt
    // with a 64-bit time.
    const Fmp4Run runs[] = {{kFmp4VideoTrack, 0x100000000ull, video, 1},
                            {kFmp4AudioTrack, 7, audio, 1},
                            {kFmp4AudioTrack, 0, nullptr, 0}};
    // The sizes add up from the inside. Each traf is 8 + 16 + 20 + 36 = 80 (0x50), and the moof is
    // 8 + 16 + 80 + 80 = 184 (0xB8). The picture starts 8 bytes after the moof, past the mdat's
    // header, at 192 (0xC0), and the sound 6 bytes later at 198 (0xC6). The mdat is 8 + 6 + 2 =
    // 16.
    const std::vector<uint8_t> expected = {
        0,    0, 0,    0xB8, 'm', 'o', 'o', 'f',  // moof
        0,    0, 0,    16,   'm', 'f', 'h', 'd',  0,   0,   0,    0,   0,    0,    0,
        9,                                        // sequence 9
        0,    0, 0,    0x50, 't', 'r', 'a', 'f',  // traf (video)
        0,    0, 0,    16,   't', 'f', 'h', 'd',  0,   2,   0,    0,   0,    0,    0,
        1,  // base is moof
        0,    0, 0,    20,   't', 'f', 'd', 't',  1,   0,   0,    0,   0,    0,    0,    1,
        0,    0, 0,    0,  // 2^32
        0,    0, 0,    36,   't', 'r', 'u', 'n',  1,   0,   0x0F, 1,   0,    0,    0,
        1,                    // one sample
        0,    0, 0,    0xC0,  // data offset: past the moof and the mdat's header
        0,    0, 0x0E, 0x10, 0,   0,   0,   6,    2,   0,   0,    0,   0xFF, 0xFF, 0xF8,
        0xF8,                                     // -1800
        0,    0, 0,    0x50, 't', 'r', 'a', 'f',  // traf (audio)
        0,    0, 0,    16,   't', 'f', 'h', 'd',  0,   2,   0,    0,   0,    0,    0,    2,
        0,    0, 0,    20,   't', 'f', 'd', 't',  1,   0,   0,    0,   0,    0,    0,    0,
        0,    0, 0,    7,    0,   0,   0,   36,   't', 'r', 'u',  'n', 1,    0,    0x0F, 1,
        0,    0, 0,    1,    0,   0,   0,   0xC6,  // past the picture
        0,    0, 4,    0,    0,   0,   0,   2,    2,   0,   0,    0,   0,    0,    0,    0,
        0,    0, 0,    16,   'm', 'd', 'a', 't',  0,   0,   0,    2,   0x65, 0x88, 0x21, 0x10,
    };
    EXPECT_EQ(WriteFragment(9, runs, 3), expected);
}

// The boxes inside [at, end): each one's type path, its size checked
// against what holds it.
void Walk(const std::vector<uint8_t>& b, size_t at, size_t end, const std::string& path,
          std::vector<std::string>& seen) {
    // Boxes that hold boxes, and where their children start.
    auto childrenAt = [](const std::string& type) -> int {
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" ||
            type == "dinf" || type == "stbl" || type == "mvex") {
            return 8;
        }
        // These two have a version, flags and an entry count, 8 bytes in all, between the box
        // header and the first child.
        if (type == "stsd" || type == "dref") return 16;
        // A sample entry has fixed fields ahead of its child boxes: 78 bytes for video and 28 for
        // audio.
        if (type == "avc1") return 8 + 78;
        if (type == "mp4a") return 8 + 28;
        // Marks a box that is listed but not looked into.
        return -1;
    };
    while (at < end) {
        // Fails when fewer than 8 bytes are left over, so the children must fill their parent to
        // its last byte.
        ASSERT_LE(at + 8, end) << path;
        const size_t size = (size_t{b[at]} << 24) | (size_t{b[at + 1]} << 16) |
                            (size_t{b[at + 2]} << 8) | b[at + 3];
        const std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
        // A size of 0 would leave the loop standing on the same box for ever.
        ASSERT_GE(size, 8u) << path << "/" << type;
        ASSERT_LE(at + size, end) << path << "/" << type;
        // Noted before going inside, so a parent comes ahead of its children and siblings stay in
        // file order. The expected list has to be built in that same order.
        seen.push_back(path + "/" + type);
        const int inner = childrenAt(type);
        if (inner > 0) Walk(b, at + static_cast<size_t>(inner), at + size, path + "/" + type, seen);
        at += size;
    }
}

TEST(Fmp4Writer, InitSectionNests) {
    Fmp4Video video;
    const std::vector<uint8_t> config = testing_avc::Config(4);
    video.config.assign(config.begin() + 5, config.end());
    video.width = 64;
    video.height = 64;
    Fmp4Audio audio;
    // An AAC config of object type 2, rate index 4 (44100 Hz) and two channels, in agreement with
    // the fields set next.
    audio.config = {0x12, 0x10};
    audio.sampleRate = 44100;
    audio.channels = 2;
    const std::vector<uint8_t> init = WriteInitSection(&video, &audio);
    std::vector<std::string> seen;
    Walk(init, 0, init.size(), "", seen);
    const std::vector<std::string> stbl = {"/stsd", "/stts", "/stsc", "/stsz", "/stco"};
    std::vector<std::string> expected = {"/ftyp", "/moov", "/moov/mvhd"};
    // Both tracks have the same path, /moov/trak, so only their order tells them apart: video
    // first, then audio.
    for (const char* track : {"avc1", "mp4a"}) {
        const std::string t = "/moov/trak";
        const bool isVideo = std::string(track) == "avc1";
        for (const char* box : {"", "/tkhd", "/mdia", "/mdia/mdhd", "/mdia/hdlr", "/mdia/minf"}) {
            expected.push_back(t + box);
        }
        expected.push_back(t + (isVideo ? "/mdia/minf/vmhd" : "/mdia/minf/smhd"));
        // A box type is four characters, so the space at the end of "url " is part of it.
        for (const char* box : {"/dinf", "/dinf/dref", "/dinf/dref/url ", "/stbl"}) {
            expected.push_back(t + "/mdia/minf" + box);
        }
        const std::string s = t + "/mdia/minf/stbl";
        expected.push_back(s + "/stsd");
        expected.push_back(s + "/stsd/" + track);
        expected.push_back(s + "/stsd/" + track + (isVideo ? "/avcC" : "/esds"));
        // Starts at 1 because stsd, the first name, was added above together with its children.
        for (size_t i = 1; i < stbl.size(); ++i) expected.push_back(s + stbl[i]);
    }
    // One trex for each track, after both trak boxes.
    for (const char* box : {"/moov/mvex", "/moov/mvex/trex", "/moov/mvex/trex"}) {
        expected.push_back(box);
    }
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace flvtool
