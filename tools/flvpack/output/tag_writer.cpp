/*
 * Turns media packets into FLV tags and hands them to a TagSink. WriteHeader comes first: it picks
 * the packet manager or the enhanced tag builders, and Write and ChangeTracks then follow that
 * choice. The first frame or changed sequence header fixes base_, from which TagMs counts tag
 * times. When codec parameters change, in a packet or through ChangeTracks, a new sequence header
 * goes out ahead of the frames that need it. PatchMetadata fills in the final numbers at offsets
 * that were found while the header was written.
 */
#include "output/tag_writer.h"

#include <cstring>

#include "input/host_clock.h"
#include "output/enhanced_flv.h"
#include "output/flv_stream.h"

namespace flvtool {
namespace {

bool Same(const std::vector<uint8_t>& a, const NalUnit& b) {
    return a.size() == b.size && std::memcmp(a.data(), b.data, b.size) == 0;
}

// The info holds bare pointers into the vectors, so this must run again after either vector is
// assigned, as that can move its storage. An empty set becomes null with length 0.
void PointAt(StreamInfo& info, const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    info.sps = sps.empty() ? nullptr : sps.data();
    info.spsLength = static_cast<uint32_t>(sps.size());
    info.pps = pps.empty() ? nullptr : pps.data();
    info.ppsLength = static_cast<uint32_t>(pps.size());
}

}  // namespace

TagWriter::TagWriter(TagSink& out, TagCounts& counts)
    : manager_(CreateFlvPacketManager()), out_(out), counts_(counts) {}

TagWriter::~TagWriter() = default;

void TagWriter::TakeVideo(const VideoTrack& video) {
    sps_ = video.sps;
    pps_ = video.pps;
    // The header's PPS counts as seen under its id.
    if (const auto p = ParsePps(pps_.data(), pps_.size())) ppsById_[p->id & 255] = pps_;
    // The pointers go to the members copied above, not to the caller's track, which need not
    // outlive the call.
    PointAt(info_, sps_, pps_);
    info_.width = static_cast<int32_t>(video.width);
    info_.height = static_cast<int32_t>(video.height);
}

void TagWriter::TakeAudio(const AudioTrack& audio) {
    audioHeader_ = audio.sequenceHeader;
    info_.audioHeader = audioHeader_.empty() ? nullptr : audioHeader_.data();
    info_.audioHeaderLength = static_cast<uint32_t>(audioHeader_.size());
    info_.audioTagFlags = audio.flags;
}

bool TagWriter::WriteHeader(const VideoTrack* video, const AudioTrack* audio, std::string& error) {
    if (NeedsEnhancedFlv(video, audio)) return WriteEnhancedHeader(video, audio, error);
    // Starts from an empty info, so a track that is not given leaves its fields at their defaults.
    info_ = StreamInfo{};
    if (video != nullptr) {
        TakeVideo(*video);
        info_.videoDataRate = static_cast<int32_t>(video->bitsPerSecond / 1000 + 0.5);
    }
    if (audio != nullptr) TakeAudio(*audio);
    const uint8_t* header = nullptr;
    int32_t length = 0;
    manager_->BuildHeader(&info_, &header, &length);
    if (header == nullptr) {
        error = "the parameter sets and audio header do not fit an FLV stream header";
        return false;
    }
    // Both flags must be set before CurrentHeader runs, because it writes them into the file
    // header's TypeFlags.
    hasVideo_ = video != nullptr;
    hasAudio_ = audio != nullptr;
    std::vector<uint8_t> copy = CurrentHeader();
    FindMetadataNumbers(copy);
    return out_.Put(TagSink::Kind::Header, false, copy.data(), copy.size(), error);
}

// Where the numbers that a complete file patches are.
void TagWriter::FindMetadataNumbers(std::vector<uint8_t>& header) {
    StreamHeaderParts parts;
    std::string why;
    if (SplitStreamHeader(header.data(), header.size(), parts, why) && parts.metadata) {
        // The finder counts from the start of the script tag; adding the tag's position makes the
        // offset count from the start of the header. In an enhanced header the duration is at 13 +
        // 40 = 53. A number that is not found leaves its offset unchanged, and the header is still
        // written.
        const size_t at = static_cast<size_t>(parts.metadata.data - header.data());
        size_t offset = 0;
        if (FindMetadataNumber(parts.metadata, "duration", offset)) durationOffset_ = at + offset;
        if (FindMetadataNumber(parts.metadata, "videodatarate", offset)) {
            dataRateOffset_ = at + offset;
        }
    }
}

bool TagWriter::WriteEnhancedHeader(const VideoTrack* video, const AudioTrack* audio,
                                    std::string& error) {
    // H.264 video reaches this point only together with Opus audio, since NeedsEnhancedFlv is
    // false for it otherwise.
    if (video != nullptr && video->codec == VideoCodec::H264) {
        error = "Opus goes with HEVC, AV1 or VP9 video here; with H.264, encode the audio with AAC";
        return false;
    }
    enhanced_ = true;
    hasVideo_ = video != nullptr;
    hasAudio_ = audio != nullptr;
    // Copies are kept because later tags take their codec and flags from them, and
    // ChangeEnhancedTracks compares new tracks with them.
    if (hasVideo_) video_ = *video;
    if (hasAudio_) audio_ = *audio;
    header_ = EnhancedStreamHeader(video, audio);
    FindMetadataNumbers(header_);
    return out_.Put(TagSink::Kind::Header, false, header_.data(), header_.size(), error);
}

// An enhanced stream reports the size its track states, and a width of 0 counts as unknown.
// Otherwise the current SPS is parsed, so a size that changed inside the stream is seen.
bool TagWriter::PictureSize(uint32_t& width, uint32_t& height) const {
    if (enhanced_) {
        width = video_.width;
        height = video_.height;
        return hasVideo_ && width != 0;
    }
    if (sps_.empty()) return false;
    const auto parsed = ParseSps(sps_.data(), sps_.size());
    if (!parsed) return false;
    width = parsed->width;
    height = parsed->height;
    return true;
}

std::vector<uint8_t> TagWriter::CurrentHeader() const {
    if (enhanced_) return header_;
    int32_t length = 0;
    const uint8_t* header = manager_->GetHeader(&length);
    std::vector<uint8_t> copy(header, header + length);
    // Overwrites the manager's flags with the tracks this stream has: 0x05 for both, 0x04 for
    // audio alone.
    if (!copy.empty()) SetTypeFlags(copy.data(), hasAudio_, hasVideo_);
    return copy;
}

bool TagWriter::ChangeTracks(const VideoTrack* video, const AudioTrack* audio, int64_t dts,
                             const std::string& name, std::string& error) {
    const bool wasEnhanced = enhanced_;
    // A track that the stream did not begin with is passed as null, so an extra track in a later
    // input is ignored and does not count as a codec change.
    if (wasEnhanced != NeedsEnhancedFlv(hasVideo_ ? video : nullptr, hasAudio_ ? audio : nullptr) ||
        (hasVideo_ && video != nullptr &&
         video->codec != (wasEnhanced ? video_.codec : VideoCodec::H264)) ||
        (hasAudio_ && audio != nullptr &&
         audio->codec != (wasEnhanced ? audio_.codec : AudioFormat::Legacy))) {
        error = name + ": the codecs changed; a stream keeps the codecs it began with";
        return false;
    }
    if (wasEnhanced) return ChangeEnhancedTracks(video, audio, dts, error);
    bool videoChanged = false, audioChanged = false;
    if (hasVideo_ && video != nullptr && (video->sps != sps_ || video->pps != pps_)) {
        TakeVideo(*video);
        videoChanged = true;
    }
    if (hasAudio_ && audio != nullptr &&
        (audio->sequenceHeader != audioHeader_ || audio->flags != info_.audioTagFlags)) {
        TakeAudio(*audio);
        audioChanged = true;
    }
    // Equal parameters need no new tag, so inputs with the same settings follow one another
    // without a sequence header between them.
    if (!videoChanged && !audioChanged) return true;
    return Rebuild(videoChanged, audioChanged, dts, name, error);
}

// Has the manager build a whole new stream header from info_, then sends just the sequence header
// tags that changed. The caller must have updated info_ first. The file header and metadata are
// not sent again.
bool TagWriter::Rebuild(bool video, bool audio, int64_t dts, const std::string& name,
                        std::string& error) {
    const uint8_t* header = nullptr;
    int32_t length = 0;
    manager_->BuildHeader(&info_, &header, &length);
    StreamHeaderParts parts;
    std::string why;
    if (header == nullptr || !SplitStreamHeader(header, static_cast<size_t>(length), parts, why) ||
        (video && !parts.avcSequenceHeader)) {
        error = name + ": parameter sets in frame " + std::to_string(counts_.videoTags) +
                " do not fit an FLV sequence header";
        return false;
    }
    // A sequence header can be the first thing to get a time, before any frame is packed. Without
    // a base here its time would be counted from a value not yet set.
    if (!havePacked_) {
        base_ = dts;
        havePacked_ = true;
    }
    for (const FlvTagSpan* span : {video ? &parts.avcSequenceHeader : nullptr,
                                   audio ? &parts.audioSequenceHeader : nullptr}) {
        // Skips a track that did not change, and also changed audio for which the new header has
        // no audio tag.
        if (span == nullptr || !*span) continue;
        // The span points into the header that the manager returned, so the time is rewritten in a
        // copy.
        std::vector<uint8_t> tag(span->data, span->data + span->size);
        SetTagTime(tag.data(), static_cast<uint32_t>(TagMs(dts)));
        if (!out_.Put(TagSink::Kind::SequenceHeader, false, tag.data(), tag.size(), error)) {
            return false;
        }
    }
    return true;
}

bool TagWriter::ChangeEnhancedTracks(const VideoTrack* video, const AudioTrack* audio, int64_t dts,
                                     std::string& error) {
    // Only the configuration record is compared; a different width or bit rate alone sends
    // nothing.
    const bool videoChanged = hasVideo_ && video != nullptr && video->config != video_.config;
    const bool audioChanged =
        hasAudio_ && audio != nullptr &&
        (audio->config != audio_.config || audio->sequenceHeader != audio_.sequenceHeader ||
         audio->flags != audio_.flags);
    if (!videoChanged && !audioChanged) return true;
    if (videoChanged) video_ = *video;
    if (audioChanged) audio_ = *audio;
    // Built after the copies are updated, so that CurrentHeader returns the new configuration from
    // now on. The patch offsets stay those of the header already written.
    header_ = EnhancedStreamHeader(hasVideo_ ? &video_ : nullptr, hasAudio_ ? &audio_ : nullptr);
    if (!havePacked_) {
        base_ = dts;
        havePacked_ = true;
    }
    // Video and audio changes share one time, and the video tag goes first because both are built
    // in the same buffer.
    const auto ms = static_cast<uint32_t>(TagMs(dts));
    if (videoChanged) {
        VideoSequenceStartTag(tag_, ms, video_);
        if (!out_.Put(TagSink::Kind::SequenceHeader, false, tag_.data(), tag_.size(), error)) {
            return false;
        }
    }
    if (audioChanged) {
        AudioSequenceStartTag(tag_, ms, audio_);
        if (!out_.Put(TagSink::Kind::SequenceHeader, false, tag_.data(), tag_.size(), error)) {
            return false;
        }
    }
    return true;
}

bool TagWriter::WriteEnhanced(const MediaPacket& packet, int64_t dts, int64_t pts,
                              const std::string& name, std::string& error) {
    // The allowance is 23 bytes and includes the tag header and trailer, so the largest frame
    // taken is 16777215 - 23 = 16777192 bytes.
    if (packet.size + kEnhancedTagOverhead > kFlvMaxDataSize) {
        // The number is the count of frames packed so far, so the first frame is called frame 0.
        error = name + ": " + (packet.video ? "video" : "audio") + " frame " +
                std::to_string(packet.video ? counts_.videoTags : counts_.audioTags) +
                " is too large for an FLV tag";
        return false;
    }
    if (!havePacked_) {
        base_ = dts;
        havePacked_ = true;
    }
    const auto ms = static_cast<uint32_t>(TagMs(dts));
    if (packet.video) {
        // Both times are cut to milliseconds before subtracting, so that tag time plus
        // CompositionTime gives the presentation time in milliseconds. For times of 2.9 and 5.1 ms
        // the result is 5 - 2 = 3, where the plain difference would give 2.
        const auto compositionTime = static_cast<int32_t>(TagMs(pts) - TagMs(dts));
        EnhancedVideoTag(tag_, ms, video_.codec, packet.keyFrame, compositionTime, packet.data,
                         packet.size);
        ++counts_.videoTags;
        if (packet.keyFrame) ++counts_.keyFrames;
    } else {
        AudioTag(tag_, ms, audio_, packet.data, packet.size);
        ++counts_.audioTags;
    }
    if (!out_.Put(packet.video ? TagSink::Kind::Video : TagSink::Kind::Audio, packet.keyFrame,
                  tag_.data(), tag_.size(), error)) {
        return false;
    }
    // Counts only frames that the sink accepted; sequence headers are left out. The video and
    // audio counts above have already gone up when Put fails.
    ++counts_.tags;
    return true;
}

void TagWriter::PatchMetadata(double durationSeconds, double videoBitsPerSecond) {
    auto patch = [&](size_t offset, double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        uint8_t be[8];
        // AMF0 numbers are big-endian doubles, so the byte with the sign goes first: 1.0 is
        // written as 3F F0 and six zero bytes.
        for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        out_.Patch(offset, be, sizeof be);
    };
    // An offset of 0 means that the header had no such number. A real one cannot be 0, since the
    // file header comes first.
    if (durationOffset_ != 0) patch(durationOffset_, durationSeconds);
    // As the header states it: whole kbit/s.
    if (dataRateOffset_ != 0 && videoBitsPerSecond > 0) {
        // Adding 0.5 before the cut rounds to the nearest whole number: 2500700 bit/s gives 2501.
        patch(dataRateOffset_,
              static_cast<double>(static_cast<int32_t>(videoBitsPerSecond / 1000 + 0.5)));
    }
}

// The stream's first time maps to offsetMs_ itself: with an offset of 5000, a frame 40 ms after
// the base gets 5040. A time before the base comes out below the offset.
int64_t TagWriter::TagMs(int64_t time) const { return (time - base_) / kUnitsPerMs + offsetMs_; }

// New parameter sets in a frame: a new AVC sequence header in front of it,
// taken from the rebuilt stream header and stamped with the frame's time.
bool TagWriter::UpdateParameterSets(const MediaPacket& packet, int64_t dts, const std::string& name,
                                    std::string& error) {
    // A new sequence header when the SPS changes (with the PPS that comes
    // with it), or a PPS whose id has been seen comes with other contents.
    // A PPS under an id not seen before is no change: streams with several
    // picture parameter sets send each in band, where it stays, and a
    // sequence header holding only the newest would lose the others for a
    // player that starts there.
    const NalUnit* sps = nullptr;
    const NalUnit* pps = nullptr;
    const NalUnit* lastPps = nullptr;
    for (const NalUnit& nal : packet.parameterSets) {
        if (nal.type() == kNalSps) {
            if (!Same(sps_, nal)) sps = &nal;
        } else if (nal.type() == kNalPps) {
            // Remembered whether or not it parses or has changed, because a new SPS below may need
            // it.
            lastPps = &nal;
            const auto info = ParsePps(nal.data, nal.size);
            if (!info) continue;
            std::vector<uint8_t>& last = ppsById_[info->id & 255];
            // An empty entry means that the id is new. With ids 0 and 1 taking turns unchanged
            // nothing happens, but id 0 with other bytes counts as a change.
            const bool changed = !last.empty() && !Same(last, nal);
            // Stored on first sight too, so that the next PPS with this id has something to be
            // compared with.
            last.assign(nal.data, nal.data + nal.size);
            if (changed) pps = &nal;
        }
    }
    if (sps == nullptr && pps == nullptr) return true;
    // A new SPS may come with a PPS that looks unchanged or has a new id; the last one in the
    // packet is then taken. If the packet has none, the stored PPS stays.
    if (sps != nullptr && pps == nullptr) pps = lastPps;
    if (sps != nullptr) sps_.assign(sps->data, sps->data + sps->size);
    if (pps != nullptr) pps_.assign(pps->data, pps->data + pps->size);
    // The assignments above may have moved the vectors, so the info must be pointed at them again
    // before Rebuild reads it.
    PointAt(info_, sps_, pps_);
    return Rebuild(true, false, dts, name, error);
}

bool TagWriter::Write(MediaPacket& packet, int64_t dts, int64_t pts, const std::string& name,
                      std::string& error) {
    if (enhanced_) return WriteEnhanced(packet, dts, pts, name, error);
    // Must come before the frame is packed, so that the new sequence header reaches the sink
    // first.
    if (packet.video && !UpdateParameterSets(packet, dts, name, error)) return false;
    if (!havePacked_) {
        base_ = dts;
        havePacked_ = true;
    }
    // Video tags need frame + 20 bytes, AAC + 17, other audio + 16. A frame
    // past what DataSize can hold is refused before the tag buffer grows to
    // it: that buffer lives as long as the stream.
    int32_t length = 0;
    if (packet.size <= kFlvMaxDataSize) {
        // Makes room for the largest case. For a 1000-byte AAC frame the buffer has 1020 bytes
        // while the tag needs 1017, so the sink is given length and not the buffer's size.
        tag_.resize(packet.size + 20);
        manager_->PackFrame(packet.video, packet.keyFrame, packet.data,
                            static_cast<uint32_t>(packet.size), dts, tag_.data(), &length);
    }
    // The length is still 0 when the frame was too large to try, or when PackFrame produced no
    // tag; the message tells the two apart by size.
    if (length == 0) {
        error = name + ": " + (packet.video ? "video" : "audio") + " frame " +
                std::to_string(packet.video ? counts_.videoTags : counts_.audioTags) +
                (packet.size > kFlvMaxDataSize ? " is too large for an FLV tag"
                                               : " was refused (a 3-byte start code)");
        return false;
    }
    // PackFrame is given dts without the offset, so its time is replaced when there is one. With
    // no offset the time it wrote stands.
    if (offsetMs_ != 0) SetTagTime(tag_.data(), static_cast<uint32_t>(TagMs(dts)));
    if (packet.video) {
        // B-frames: the library writes CompositionTime 0; the host stores
        // presentation minus decoding time, both as the tag's milliseconds.
        const auto compositionTime = static_cast<int32_t>(TagMs(pts) - TagMs(dts));
        if (compositionTime != 0) SetCompositionTime(tag_.data(), compositionTime);
        ++counts_.videoTags;
        if (packet.keyFrame) ++counts_.keyFrames;
    } else {
        ++counts_.audioTags;
    }
    if (!out_.Put(packet.video ? TagSink::Kind::Video : TagSink::Kind::Audio, packet.keyFrame,
                  tag_.data(), static_cast<size_t>(length), error)) {
        return false;
    }
    ++counts_.tags;
    return true;
}

}  // namespace flvtool
