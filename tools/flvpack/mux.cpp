#include "mux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "audio.h"
#include "flv_stream.h"
#include "flvpack.h"
#include "h264.h"
#include "input_file.h"
#include "output_file.h"
#include "picture_order.h"

namespace flvtool {
namespace {

// The host's clock: 100 ns units. Streams start at T0, not at 0: the library
// takes the first non-zero time as its base, so a first frame at 0 would
// leave the second frame to be the base; and video with B-frames starts
// its decoding times a few frames before T0.
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kT0 = 1000 * kUnitsPerSecond;

struct ManagerDeleter {
    void operator()(IFlvPacketManager* m) const { DestroyFlvPacketManager(m); }
};
using ManagerPtr = std::unique_ptr<IFlvPacketManager, ManagerDeleter>;

struct Video {
    std::vector<uint8_t> file;
    std::vector<NalUnit> nalUnits;
    std::vector<AccessUnit> accessUnits;  // one per frame (a field pair is one)
    NalUnit sps{}, pps{};                 // the first of each
    SpsInfo info;
    FrameRate fps;
    uint64_t payloadBytes = 0;
    PresentationOrder order;

    double seconds() const { return static_cast<double>(accessUnits.size()) / fps.value(); }
    // n / fps seconds, exact in integer arithmetic (n * den / num).
    int64_t Frames(uint64_t n) const {
        return static_cast<int64_t>(n * fps.den * kUnitsPerSecond / fps.num);
    }
    // Decoding time of the k-th frame: the decoding delay before T0, so
    // that the first frame shown is at T0.
    int64_t Time(uint64_t k) const { return kT0 + Frames(k) - Frames(order.delay); }
    int64_t PresentationTime(uint64_t k) const { return kT0 + Frames(order.index[k]); }
};

struct Audio {
    std::vector<uint8_t> file;
    AudioStream stream;

    double seconds() const {
        return static_cast<double>(stream.frames.size()) * stream.samplesPerFrame /
               stream.sampleRate;
    }
    int64_t Time(uint64_t j) const {
        return kT0 + static_cast<int64_t>(j * stream.samplesPerFrame * kUnitsPerSecond /
                                          stream.sampleRate);
    }
};

bool Same(const NalUnit& a, const NalUnit& b) {
    return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}

bool IsSlice(const NalUnit& nal) { return nal.type() == kNalSlice || nal.type() == kNalIdr; }

// The first SPS and PPS, which must come before the first slice.
bool FindParameterSets(const std::string& path, Video& v, std::string& error) {
    bool haveSps = false, havePps = false;
    for (const NalUnit& nal : v.nalUnits) {
        if (nal.type() == kNalSps && !haveSps) {
            v.sps = nal;
            haveSps = true;
        } else if (nal.type() == kNalPps && !havePps) {
            v.pps = nal;
            havePps = true;
        } else if (IsSlice(nal) && !(haveSps && havePps)) {
            error = path + ": no SPS and PPS before the first slice";
            return false;
        }
        v.payloadBytes += nal.size;
    }
    if (!haveSps || !havePps) {
        error = path + ": no SPS and PPS in the stream";
        return false;
    }
    return true;
}

const NalUnit* FirstSlice(const AccessUnit& unit) {
    for (const NalUnit& nal : unit.nalUnits) {
        if (IsSlice(nal)) return &nal;
    }
    return nullptr;
}

// Picture order counts of every access unit, as a decoder computes them;
// the two fields of a frame (PAFF) joined into one access unit; then the
// presentation order and the decoding delay.
bool OrderPictures(const std::string& path, Video& v, std::string& error) {
    ParameterSets sets;
    PocCounter counter;
    std::vector<AccessUnit> frames;
    std::vector<DecodedPicture> pictures;
    std::optional<SliceOrder> firstField;  // of the frame last begun, while unpaired
    for (size_t index = 0; index < v.accessUnits.size(); ++index) {
        AccessUnit& unit = v.accessUnits[index];
        for (const NalUnit& nal : unit.nalUnits) {
            if ((nal.type() == kNalSps || nal.type() == kNalPps) && !sets.Add(nal)) {
                error = path + ": malformed parameter set in access unit " + std::to_string(index);
                return false;
            }
        }
        const NalUnit* slice = FirstSlice(unit);
        const auto header = slice != nullptr ? ParseSliceOrder(*slice, sets) : std::nullopt;
        if (!header) {
            error = path + ": malformed slice header in access unit " + std::to_string(index);
            return false;
        }
        const SpsInfo& sps = *sets.sps(sets.pps(header->ppsId)->spsId);
        const PocCounter::Poc poc = counter.Next(*header, sps);
        const bool secondField = header->fieldPic && firstField && !header->idr &&
                                 firstField->bottomField != header->bottomField &&
                                 firstField->frameNum == header->frameNum;
        if (secondField) {
            AccessUnit& frame = frames.back();
            frame.nalUnits.insert(frame.nalUnits.end(), unit.nalUnits.begin(), unit.nalUnits.end());
            pictures.back().poc = std::min(pictures.back().poc, poc.value);
            firstField.reset();
            continue;
        }
        frames.push_back(std::move(unit));
        pictures.push_back({poc.value, poc.reset});
        if (header->fieldPic) {
            firstField = header;
        } else {
            firstField.reset();
        }
    }
    v.accessUnits = std::move(frames);
    const uint32_t signalled =
        v.info.maxNumReorderFrames.value_or(v.info.maxDecFrameBuffering.value_or(0));
    v.order = OrderForPresentation(pictures, signalled);
    return true;
}

// --fps, else the SPS's timing information, else 25.
FrameRate ChooseFrameRate(const FrameRate& given, const SpsInfo& info) {
    if (given.valid()) return given;
    // A frame lasts two ticks (one per field).
    if (info.numUnitsInTick != 0 && info.timeScale != 0)
        return {info.timeScale, uint64_t{2} * info.numUnitsInTick};
    return {25, 1};
}

bool LoadVideo(const MuxOptions& options, Video& v, std::string& error) {
    const std::string& path = options.videoPath;
    if (!ReadInput(path, v.file, error)) return false;
    if (!SplitAnnexB(v.file.data(), v.file.size(), v.nalUnits)) {
        error = path + ": not an H.264 Annex B stream (no start code at its beginning)";
        return false;
    }
    if (!FindParameterSets(path, v, error)) return false;
    const auto info = ParseSps(v.sps.data, v.sps.size);
    if (!info) {
        error = path + ": malformed sequence parameter set";
        return false;
    }
    v.info = *info;
    v.accessUnits = GroupAccessUnits(v.nalUnits);
    if (!OrderPictures(path, v, error)) return false;
    v.fps = ChooseFrameRate(options.fps, v.info);
    return true;
}

bool LoadAudio(const std::string& path, Audio& a, std::string& error) {
    if (!ReadInput(path, a.file, error)) return false;
    std::string why;
    bool ok = false;
    switch (DetectAudio(a.file.data(), a.file.size())) {
        case AudioCodec::Aac:
            ok = ParseAdts(a.file.data(), a.file.size(), a.stream, why);
            break;
        case AudioCodec::Mp3:
            ok = ParseMp3(a.file.data(), a.file.size(), a.stream, why);
            break;
        case AudioCodec::None:
            why = "neither AAC in ADTS nor MP3";
            break;
    }
    if (!ok) error = path + ": " + why;
    return ok;
}

void SetParameterSets(StreamInfo& info, const NalUnit& sps, const NalUnit& pps) {
    info.sps = sps.data;
    info.spsLength = static_cast<uint32_t>(sps.size);
    info.pps = pps.data;
    info.ppsLength = static_cast<uint32_t>(pps.size);
}

StreamInfo Describe(const Video* video, const Audio* audio) {
    StreamInfo info{};
    if (video != nullptr) {
        SetParameterSets(info, video->sps, video->pps);
        info.width = static_cast<int32_t>(video->info.width);
        info.height = static_cast<int32_t>(video->info.height);
        const double seconds = video->seconds();
        info.videoDataRate = static_cast<int32_t>(
            seconds > 0 ? static_cast<double>(video->payloadBytes) * 8 / seconds / 1000 + 0.5 : 0);
    }
    if (audio != nullptr) {
        const AudioStream& a = audio->stream;
        info.audioHeader = a.sequenceHeader.empty() ? nullptr : a.sequenceHeader.data();
        info.audioHeaderLength = static_cast<uint32_t>(a.sequenceHeader.size());
        info.audioTagFlags = a.flvFlags;
    }
    return info;
}

// Packs the frames of both tracks in time order and writes every tag.
class TagWriter {
public:
    TagWriter(IFlvPacketManager* manager, StreamInfo info, OutputFile& out,
              const MuxOptions& options, MuxSummary& summary)
        : manager_(manager), info_(info), out_(out), options_(options), summary_(summary) {}

    // The stream header, with TypeFlags for the tracks that exist.
    bool WriteHeader(bool haveAudio, bool haveVideo, std::string& error) {
        const uint8_t* header = nullptr;
        int32_t length = 0;
        manager_->BuildHeader(&info_, &header, &length);
        if (header == nullptr) {
            error = "the parameter sets and audio header do not fit an FLV stream header";
            return false;
        }
        std::vector<uint8_t> copy(header, header + length);
        SetTypeFlags(copy.data(), haveAudio, haveVideo);
        return out_.Write(copy.data(), copy.size(), error);
    }

    bool WriteVideo(const Video& v, uint64_t k, std::string& error) {
        const AccessUnit& unit = v.accessUnits[k];
        const int64_t time = v.Time(k);
        if (!UpdateParameterSets(v, unit, k, time, error)) return false;
        frame_.clear();
        for (const NalUnit& nal : unit.nalUnits) {
            static const uint8_t kStartCode[4] = {0, 0, 0, 1};
            frame_.insert(frame_.end(), kStartCode, kStartCode + 4);
            frame_.insert(frame_.end(), nal.data, nal.data + nal.size);
        }
        if (!Pack(true, unit.idr, time, error)) {
            error = options_.videoPath + ": access unit " + std::to_string(k) +
                    " is too large for an FLV tag";
            return false;
        }
        // B-frames: the library writes CompositionTime 0; the host stores
        // presentation minus decoding time, both as the tag's milliseconds.
        const int32_t compositionTime = TagMs(v.PresentationTime(k)) - TagMs(time);
        if (compositionTime != 0) SetCompositionTime(tag_.data(), compositionTime);
        ++summary_.videoTags;
        if (unit.idr) ++summary_.keyFrames;
        return Write(error);
    }

    bool WriteAudio(const Audio& a, uint64_t j, std::string& error) {
        const AudioFrame& f = a.stream.frames[j];
        frame_.assign(f.data, f.data + f.size);
        if (!Pack(false, false, a.Time(j), error)) {
            error = options_.audioPath + ": frame " + std::to_string(j) +
                    " is too large for an FLV tag";
            return false;
        }
        ++summary_.audioTags;
        return Write(error);
    }

private:
    // New parameter sets in front of an access unit: a new AVC sequence
    // header, taken from the rebuilt stream header and stamped with the
    // access unit's time.
    bool UpdateParameterSets(const Video& v, const AccessUnit& unit, uint64_t k, int64_t time,
                             std::string& error) {
        NalUnit sps = haveCurrent_ ? sps_ : v.sps, pps = haveCurrent_ ? pps_ : v.pps;
        const NalUnit oldSps = sps, oldPps = pps;
        haveCurrent_ = true;
        for (const NalUnit& nal : unit.nalUnits) {
            if (nal.type() == kNalSps) sps = nal;
            if (nal.type() == kNalPps) pps = nal;
        }
        sps_ = sps;
        pps_ = pps;
        if (Same(sps, oldSps) && Same(pps, oldPps)) return true;

        SetParameterSets(info_, sps, pps);
        const uint8_t* header = nullptr;
        int32_t length = 0;
        manager_->BuildHeader(&info_, &header, &length);
        StreamHeaderParts parts;
        std::string why;
        if (header == nullptr ||
            !SplitStreamHeader(header, static_cast<size_t>(length), parts, why) ||
            !parts.avcSequenceHeader) {
            error = options_.videoPath + ": parameter sets in access unit " + std::to_string(k) +
                    " do not fit an FLV sequence header";
            return false;
        }
        std::vector<uint8_t> tag(parts.avcSequenceHeader.data,
                                 parts.avcSequenceHeader.data + parts.avcSequenceHeader.size);
        SetTagTime(tag.data(), static_cast<uint32_t>(TagMs(time)));
        return out_.Write(tag.data(), tag.size(), error);
    }

    // The tag time that the library gives a frame at `time`: milliseconds
    // since the first frame packed, its time base.
    int32_t TagMs(int64_t time) const { return static_cast<int32_t>((time - base_) / kUnitsPerMs); }

    bool Pack(bool isVideo, bool isKeyFrame, int64_t time, std::string&) {
        if (!havePacked_) base_ = time;
        havePacked_ = true;
        // Video tags need frame + 20 bytes, AAC + 17, other audio + 16.
        tag_.resize(frame_.size() + 20);
        tagLength_ = 0;
        manager_->PackFrame(isVideo, isKeyFrame, frame_.data(),
                            static_cast<uint32_t>(frame_.size()), time, tag_.data(), &tagLength_);
        return tagLength_ != 0;
    }

    bool Write(std::string& error) {
        if (!out_.Write(tag_.data(), static_cast<size_t>(tagLength_), error)) return false;
        ++summary_.tags;
        return true;
    }

    IFlvPacketManager* manager_;
    StreamInfo info_;
    OutputFile& out_;
    const MuxOptions& options_;
    MuxSummary& summary_;
    std::vector<uint8_t> frame_, tag_;
    int32_t tagLength_ = 0;
    bool haveCurrent_ = false;
    NalUnit sps_{}, pps_{};
    int64_t base_ = 0;
    bool havePacked_ = false;
};

// The output must not be one of the inputs: it would be replaced while it
// is read, or overwritten outright.
bool CheckOutputIsNoInput(const MuxOptions& options, std::string& error) {
    if (options.outputPath == "-") return true;
    for (const std::string* input : {&options.videoPath, &options.audioPath}) {
        if (input->empty() || *input == "-") continue;
        if (SameFile(*input, options.outputPath)) {
            error = "the output " + options.outputPath + " is the input " + *input;
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseFrameRate(const std::string& text, FrameRate& out) {
    uint64_t num = 0, den = 1;
    size_t i = 0;
    auto digits = [&](uint64_t& v, uint64_t& scale, bool fraction) {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (v > 100000000000ULL) return false;
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
            if (fraction) scale *= 10;
            ++i;
        }
        return i > start;
    };
    uint64_t unused = 1;
    if (!digits(num, unused, false)) return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits(num, den, true)) return false;
    } else if (i < text.size() && text[i] == '/') {
        ++i;
        den = 0;
        if (!digits(den, unused, false)) return false;
    }
    if (i != text.size() || num == 0 || den == 0) return false;
    out = {num, den};
    return true;
}

bool Mux(const MuxOptions& options, MuxSummary& summary, std::string& error) {
    summary = MuxSummary{};
    const bool haveVideo = !options.videoPath.empty();
    const bool haveAudio = !options.audioPath.empty();
    if (!CheckOutputIsNoInput(options, error)) return false;
    // Opened first, so that an interrupted run is cleaned up at any point.
    OutputFile out;
    if (!out.Open(options.outputPath, error)) return false;

    Video video;
    if (haveVideo && !LoadVideo(options, video, error)) return false;
    Audio audio;
    if (haveAudio && !LoadAudio(options.audioPath, audio, error)) return false;

    ManagerPtr manager(CreateFlvPacketManager());
    TagWriter writer(manager.get(),
                     Describe(haveVideo ? &video : nullptr, haveAudio ? &audio : nullptr), out,
                     options, summary);
    if (!writer.WriteHeader(haveAudio, haveVideo, error)) return false;

    const uint64_t videoCount = haveVideo ? video.accessUnits.size() : 0;
    const uint64_t audioCount = haveAudio ? audio.stream.frames.size() : 0;
    const uint64_t total = videoCount + audioCount;
    uint64_t k = 0, j = 0;
    while (k < videoCount || j < audioCount) {
        const bool takeVideo =
            k < videoCount && (j >= audioCount || video.Time(k) <= audio.Time(j));
        if (takeVideo ? !writer.WriteVideo(video, k++, error)
                      : !writer.WriteAudio(audio, j++, error))
            return false;
        if (options.progress && summary.tags % 256 == 0) {
            std::fprintf(stderr, "\rflvpack: %llu of %llu frames",
                         static_cast<unsigned long long>(summary.tags),
                         static_cast<unsigned long long>(total));
        }
    }
    if (options.progress) std::fprintf(stderr, "\r\033[K");
    if (!out.Commit(error)) return false;

    summary.bytes = out.bytesWritten();
    summary.duration =
        std::max(haveVideo ? video.seconds() : 0.0, haveAudio ? audio.seconds() : 0.0);
    return true;
}

}  // namespace flvtool
