#include "serve/stream/gop_cache.h"

namespace flvtool {

GopCache::Taken GopCache::Take(const std::shared_ptr<LiveTag>& tag,
                               std::vector<std::shared_ptr<LiveTag>>& out) {
    using Kind = LiveTag::Kind;
    Taken taken;
    out.clear();
    if (tag->kind == Kind::SequenceHeader) {
        // Held until the key frame it belongs to (at once for audio only).
        bool replaced = false;
        for (auto& pending : pending_) {
            if (pending->bytes[0] == tag->bytes[0]) {  // same TagType: the newer one
                pending = tag;
                replaced = true;
            }
        }
        if (!replaced) pending_.push_back(tag);
        if (hasVideo_) return taken;
    }
    taken.cut =
        (tag->kind == Kind::Video && tag->keyFrame) || (!hasVideo_ && tag->kind != Kind::Header);
    if (taken.cut && !pending_.empty()) {
        out.swap(pending_);
        taken.released = out.size();
    }
    if (tag->kind != Kind::SequenceHeader) out.push_back(tag);
    for (auto& t : out) t->seq = ++seq_;

    if (tag->kind == Kind::Header) {
        if (!header_) header_ = tag;
    } else if (taken.cut) {
        gop_.clear();
        gopBytes_ = 0;
        full_ = false;
    }
    if (hasVideo_ && tag->media() && !full_ && (!gop_.empty() || taken.cut)) Cache(tag, taken);
    return taken;
}

// The GOP, from the latest key frame (none for audio only).
void GopCache::Cache(const TagPtr& tag, Taken& taken) {
    if (gop_.size() < maxTags_ && gopBytes_ + tag->bytes.size() <= maxBytes_) {
        gop_.push_back(tag);
        gopBytes_ += tag->bytes.size();
        return;
    }
    // Too long a GOP to keep: viewers joining now get the header and the
    // audio at once, the picture from the next key frame.
    taken.overflowed = true;
    taken.heldTags = gop_.size();
    taken.heldBytes = gopBytes_;
    gop_.clear();
    gopBytes_ = 0;
    full_ = true;
}

}  // namespace flvtool
