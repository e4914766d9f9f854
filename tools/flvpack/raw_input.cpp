#include "raw_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "audio.h"
#include "h264.h"
#include "input_file.h"
#include "picture_order.h"

namespace flvtool {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // host time is in 100 ns units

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
};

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
FrameRate ChooseFrameRate(const FrameRate& given, const SpsInfo& info, bool& guessed) {
    guessed = false;
    if (given.valid()) return given;
    // A frame lasts two ticks (one per field).
    if (info.numUnitsInTick != 0 && info.timeScale != 0)
        return {info.timeScale, uint64_t{2} * info.numUnitsInTick};
    guessed = true;
    return {25, 1};
}

bool LoadVideo(const std::string& path, const FrameRate& fps, Video& v, bool& guessedRate,
               std::string& error) {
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
    v.fps = ChooseFrameRate(fps, v.info, guessedRate);
    return true;
}

bool LoadAudio(const std::string& path, std::vector<uint8_t>& file, AudioStream& stream,
               std::string& error) {
    if (!ReadInput(path, file, error)) return false;
    std::string why;
    bool ok = false;
    switch (DetectAudio(file.data(), file.size())) {
        case AudioCodec::Aac:
            ok = ParseAdts(file.data(), file.size(), stream, why);
            break;
        case AudioCodec::Mp3:
            ok = ParseMp3(file.data(), file.size(), stream, why);
            break;
        case AudioCodec::None:
            why = "neither AAC in ADTS nor MP3";
            break;
    }
    if (!ok) error = path + ": " + why;
    return ok;
}

class RawVideoSource final : public PacketSource {
public:
    explicit RawVideoSource(Video&& v) : v_(std::move(v)) {
        track_.sps.assign(v_.sps.data, v_.sps.data + v_.sps.size);
        track_.pps.assign(v_.pps.data, v_.pps.data + v_.pps.size);
        track_.width = v_.info.width;
        track_.height = v_.info.height;
        const double seconds = v_.seconds();
        track_.bitsPerSecond = seconds > 0 ? static_cast<double>(v_.payloadBytes) * 8 / seconds : 0;
    }
    const VideoTrack* video() const override { return dropped_ ? nullptr : &track_; }
    const AudioTrack* audio() const override { return nullptr; }
    void DropVideo() override { dropped_ = true; }
    void DropAudio() override {}

    // Decoding time of the k-th frame: the decoding delay before 0, so
    // that the first frame shown is at 0.
    Result Next(MediaPacket& out, std::string&) override {
        if (dropped_ || next_ >= v_.accessUnits.size()) return Result::End;
        const size_t k = next_++;
        const AccessUnit& unit = v_.accessUnits[k];
        frame_.clear();
        out = MediaPacket{};
        std::vector<size_t> sets;
        for (const NalUnit& nal : unit.nalUnits) {
            static const uint8_t kStartCode[4] = {0, 0, 0, 1};
            frame_.insert(frame_.end(), kStartCode, kStartCode + 4);
            if (nal.type() == kNalSps || nal.type() == kNalPps) sets.push_back(frame_.size());
            frame_.insert(frame_.end(), nal.data, nal.data + nal.size);
        }
        for (size_t at : sets) out.parameterSets.push_back(NalAt(at, unit));
        out.video = true;
        out.keyFrame = unit.idr;
        out.data = frame_.data();
        out.size = frame_.size();
        out.dts = v_.Frames(k) - v_.Frames(v_.order.delay);
        out.pts = v_.Frames(v_.order.index[k]);
        return Result::Packet;
    }

private:
    // The NAL unit that starts at `at` in frame_ (its size from the unit).
    NalUnit NalAt(size_t at, const AccessUnit& unit) const {
        size_t pos = 0;
        for (const NalUnit& nal : unit.nalUnits) {
            pos += 4;
            if (pos == at) return {frame_.data() + at, nal.size};
            pos += nal.size;
        }
        return {frame_.data() + at, 0};
    }

    Video v_;
    VideoTrack track_;
    std::vector<uint8_t> frame_;
    size_t next_ = 0;
    bool dropped_ = false;
};

class RawAudioSource final : public PacketSource {
public:
    RawAudioSource(std::vector<uint8_t>&& file, AudioStream&& stream)
        : file_(std::move(file)), stream_(std::move(stream)) {
        track_.flags = stream_.flvFlags;
        track_.sequenceHeader = stream_.sequenceHeader;
    }
    const VideoTrack* video() const override { return nullptr; }
    const AudioTrack* audio() const override { return dropped_ ? nullptr : &track_; }
    void DropVideo() override {}
    void DropAudio() override { dropped_ = true; }

    Result Next(MediaPacket& out, std::string&) override {
        if (dropped_ || next_ >= stream_.frames.size()) return Result::End;
        const uint64_t j = next_++;
        const AudioFrame& f = stream_.frames[j];
        out = MediaPacket{};
        // The frames lie in file_, which this source owns and may hand out.
        out.data = file_.data() + (f.data - file_.data());
        out.size = f.size;
        out.dts = out.pts = static_cast<int64_t>(j * stream_.samplesPerFrame * kUnitsPerSecond /
                                                 stream_.sampleRate);
        return Result::Packet;
    }

private:
    std::vector<uint8_t> file_;
    AudioStream stream_;
    AudioTrack track_;
    uint64_t next_ = 0;
    bool dropped_ = false;
};

}  // namespace

std::unique_ptr<PacketSource> OpenRawVideo(const std::string& path, const FrameRate& fps,
                                           std::string& error) {
    Video v;
    bool guessedRate = false;
    if (!LoadVideo(path, fps, v, guessedRate, error)) return nullptr;
    auto source = std::make_unique<RawVideoSource>(std::move(v));
    if (guessedRate) {
        source->warnings.push_back(path +
                                   ": no frame rate in the stream; muxed at 25 fps "
                                   "(give the real one with --fps RATE)");
    }
    return source;
}

std::unique_ptr<PacketSource> OpenRawAudio(const std::string& path, std::string& error) {
    std::vector<uint8_t> file;
    AudioStream stream;
    if (!LoadAudio(path, file, stream, error)) return nullptr;
    return std::make_unique<RawAudioSource>(std::move(file), std::move(stream));
}

RawKind DetectRawInput(const std::string& path) {
    if (path == "-" || path.find("://") != std::string::npos) return RawKind::None;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return RawKind::None;
    struct stat st {};
    uint8_t head[16] = {};
    ssize_t n = 0;
    // Only a regular file can be looked at without taking its bytes away.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n < 4) return RawKind::None;
    const size_t size = static_cast<size_t>(n);
    const bool startCode = (head[0] == 0 && head[1] == 0 && head[2] == 1) ||
                           (head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1);
    if (startCode) return RawKind::H264;
    if (DetectAudio(head, size) != AudioCodec::None) return RawKind::Audio;
    return RawKind::None;
}

}  // namespace flvtool
