// The GOP cache and the cut rule, driven by tables: each step hands the
// cache one tag as a writer gives it and says what goes out now, what a
// viewer joining after it gets (header and GOP), and where the numbering
// stands.
//
// Tags by their first letter: H the stream header, S a video sequence
// header, T an audio one, K a key frame, P another video frame, A audio.
#include "serve/stream/gop_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace flvtool {
namespace {

struct Step {
    std::string take;    // the tag
    std::string out;     // what goes out now, in order
    std::string gop;     // the cache after it
    std::string header;  // the header a joining viewer gets
};

struct Scenario {
    std::string name;
    bool hasVideo = true;
    size_t maxBytes = 1 << 20, maxTags = 100;
    std::vector<Step> steps;
};

class Names {
public:
    std::shared_ptr<LiveTag> Make(const std::string& name) {
        auto tag = std::make_shared<LiveTag>();
        using Kind = LiveTag::Kind;
        switch (name[0]) {
            case 'H':
                tag->kind = Kind::Header;
                break;
            case 'S':
            case 'T':
                tag->kind = Kind::SequenceHeader;
                break;
            case 'A':
                tag->kind = Kind::Audio;
                break;
            default:
                tag->kind = Kind::Video;
                tag->keyFrame = name[0] == 'K';
        }
        // The TagType tells a video sequence header from an audio one.
        tag->bytes.assign(100, 0);
        tag->bytes[0] = name[0] == 'T' || name[0] == 'A' ? 8 : 9;
        names_[tag.get()] = name;
        return tag;
    }
    std::string Of(const LiveTag* tag) const {
        const auto it = names_.find(tag);
        return it == names_.end() ? "?" : it->second;
    }
    template <typename Tags>
    std::string Join(const Tags& tags) const {
        std::string s;
        for (const auto& t : tags) s += (s.empty() ? "" : " ") + Of(t.get());
        return s;
    }

private:
    std::map<const LiveTag*, std::string> names_;
};

void Play(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    GopCache cache(scenario.maxBytes, scenario.maxTags);
    cache.SetVideo(scenario.hasVideo);
    Names names;
    std::vector<std::shared_ptr<LiveTag>> out;
    uint64_t seq = 0;
    int headers = 0;
    for (const Step& step : scenario.steps) {
        SCOPED_TRACE("taking " + step.take);
        const GopCache::Taken taken = cache.Take(names.Make(step.take), out);
        if (taken.released > 0) cache.SetHeader(names.Make("H" + std::to_string(++headers)));
        EXPECT_EQ(names.Join(out), step.out);
        EXPECT_EQ(names.Join(cache.gop()), step.gop);
        EXPECT_EQ(names.Of(cache.header().get()), step.header);
        // Every tag that goes out is numbered, one after the other.
        for (const auto& t : out) EXPECT_EQ(t->seq, ++seq);
        EXPECT_EQ(cache.seq(), seq);
    }
}

TEST(GopCache, VideoFromTheLatestKeyFrame) {
    const std::vector<Scenario> scenarios = {
        {"before the first key frame nothing is cached",
         true,
         1 << 20,
         100,
         {{"H", "H", "", "H"},
          {"P1", "P1", "", "H"},
          {"A1", "A1", "", "H"},
          {"K1", "K1", "K1", "H"},
          {"A2", "A2", "K1 A2", "H"},
          {"P2", "P2", "K1 A2 P2", "H"},
          {"K2", "K2", "K2", "H"},
          // A second stream header (a source's own) keeps the first.
          {"H9", "H9", "K2", "H"}}},
        {"a parameter change waits for the key frame and starts the cache and the header again",
         true,
         1 << 20,
         100,
         {{"H", "H", "", "H"},
          {"K1", "K1", "K1", "H"},
          {"S1", "", "K1", "H"},
          {"P1", "P1", "K1 P1", "H"},
          // A newer one before the key frame replaces it.
          {"S2", "", "K1 P1", "H"},
          {"T1", "", "K1 P1", "H"},
          {"A1", "A1", "K1 P1 A1", "H"},
          {"K2", "S2 T1 K2", "K2", "H1"},
          {"P2", "P2", "K2 P2", "H1"},
          {"K3", "K3", "K3", "H1"}}},
        {"a GOP longer than the cache: the picture from the next key frame",
         true,
         1 << 20,
         3,
         {{"H", "H", "", "H"},
          {"K1", "K1", "K1", "H"},
          {"P1", "P1", "K1 P1", "H"},
          {"P2", "P2", "K1 P1 P2", "H"},
          {"P3", "P3", "", "H"},
          {"A1", "A1", "", "H"},
          {"K2", "K2", "K2", "H"}}},
        {"a GOP of more bytes than the cache",
         true,
         250,
         100,
         {{"H", "H", "", "H"},
          {"K1", "K1", "K1", "H"},
          {"P1", "P1", "K1 P1", "H"},
          {"P2", "P2", "", "H"},
          {"K2", "K2", "K2", "H"}}},
    };
    for (const Scenario& s : scenarios) Play(s);
}

TEST(GopCache, AudioOnlyHasNoGop) {
    Play({"every frame is a cut; a new audio header goes out at once, in a new header",
          false,
          1 << 20,
          100,
          {{"H", "H", "", "H"},
           {"A1", "A1", "", "H"},
           {"T1", "T1", "", "H1"},
           {"A2", "A2", "", "H1"}}});
}

TEST(GopCache, TellsWhatOverflowed) {
    GopCache cache(1 << 20, 2);
    cache.SetVideo(true);
    Names names;
    std::vector<std::shared_ptr<LiveTag>> out;
    EXPECT_FALSE(cache.Take(names.Make("K1"), out).overflowed);
    EXPECT_FALSE(cache.Take(names.Make("P1"), out).overflowed);
    const GopCache::Taken taken = cache.Take(names.Make("P2"), out);
    EXPECT_TRUE(taken.overflowed);
    EXPECT_EQ(taken.heldTags, 2u);
    EXPECT_EQ(taken.heldBytes, 200u);
    EXPECT_FALSE(cache.Take(names.Make("P3"), out).overflowed);  // said once a GOP
}

}  // namespace
}  // namespace flvtool
