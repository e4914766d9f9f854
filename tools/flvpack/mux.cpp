#include "mux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "audio.h"
#include "flvpack.h"
#include "h264.h"
#include "output_file.h"

namespace flvtool {
namespace {

// The host's clock: 100 ns units. Streams start at T0, not at 0: the library
// takes the first non-zero time as its base, so a first frame at 0 would
// leave the second frame to be the base.
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kT0 = kUnitsPerSecond;

bool ReadFile(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

struct ManagerDeleter {
    void operator()(IFlvPacketManager* m) const { DestroyFlvPacketManager(m); }
};
using ManagerPtr = std::unique_ptr<IFlvPacketManager, ManagerDeleter>;

struct Video {
    std::vector<uint8_t> file;
    std::vector<NalUnit> nalUnits;
    std::vector<AccessUnit> accessUnits;
    NalUnit sps{}, pps{};  // the first of each
    SpsInfo info;
    FrameRate fps;
    uint64_t payloadBytes = 0;
};

bool Same(const NalUnit& a, const NalUnit& b) {
    return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}

bool LoadVideo(const MuxOptions& options, Video& v, std::string& error) {
    const std::string& path = options.videoPath;
    if (!ReadFile(path, v.file, error)) return false;
    if (!SplitAnnexB(v.file.data(), v.file.size(), v.nalUnits)) {
        error = path + ": not an H.264 Annex B stream (no start code at its beginning)";
        return false;
    }
    bool haveSps = false, havePps = false;
    for (const NalUnit& nal : v.nalUnits) {
        const uint8_t type = nal.type();
        if (type == kNalSps && !haveSps) {
            v.sps = nal;
            haveSps = true;
        } else if (type == kNalPps && !havePps) {
            v.pps = nal;
            havePps = true;
        } else if ((type == kNalSlice || type == kNalIdr) && !(haveSps && havePps)) {
            error = path + ": no SPS and PPS before the first slice";
            return false;
        }
        v.payloadBytes += nal.size;
    }
    if (!haveSps || !havePps) {
        error = path + ": no SPS and PPS in the stream";
        return false;
    }
    const auto info = ParseSps(v.sps.data, v.sps.size);
    if (!info) {
        error = path + ": malformed sequence parameter set";
        return false;
    }
    v.info = *info;
    v.accessUnits = GroupAccessUnits(v.nalUnits);
    size_t index = 0;
    for (const AccessUnit& unit : v.accessUnits) {
        for (const NalUnit& nal : unit.nalUnits) {
            if (nal.type() != kNalSlice && nal.type() != kNalIdr) continue;
            const auto header = ParseSliceHeader(nal.data, nal.size);
            if (!header) {
                error = path + ": malformed slice header in access unit " + std::to_string(index);
                return false;
            }
            if (header->isB()) {
                error = path + ": B-frames found (access unit " + std::to_string(index) +
                        "); FLV tags from flvpack carry no composition time, so B-frames "
                        "would play out of order: re-encode without them, e.g. ffmpeg -i IN "
                        "-c:v libx264 -bf 0 OUT.h264";
                return false;
            }
        }
        ++index;
    }
    if (options.fps.valid()) {
        v.fps = options.fps;
    } else if (v.info.numUnitsInTick != 0 && v.info.timeScale != 0) {
        // A frame lasts two ticks (one per field).
        v.fps = {v.info.timeScale, uint64_t{2} * v.info.numUnitsInTick};
    } else {
        v.fps = {25, 1};
    }
    return true;
}

bool LoadAudio(const std::string& path, std::vector<uint8_t>& file, AudioStream& audio,
               std::string& error) {
    if (!ReadFile(path, file, error)) return false;
    const char* kind = DetectAudio(file.data(), file.size());
    std::string why;
    bool ok;
    if (kind == nullptr) {
        error = path + ": neither AAC in ADTS nor MP3";
        return false;
    }
    ok = std::strcmp(kind, "aac") == 0 ? ParseAdts(file.data(), file.size(), audio, why)
                                       : ParseMp3(file.data(), file.size(), audio, why);
    if (!ok) error = path + ": " + why;
    return ok;
}

int64_t VideoTime(const FrameRate& fps, uint64_t k) {
    // k / fps seconds, exact in integer arithmetic (k * den / num).
    return kT0 + static_cast<int64_t>(k * fps.den * kUnitsPerSecond / fps.num);
}

int64_t AudioTime(const AudioStream& a, uint64_t j) {
    return kT0 + static_cast<int64_t>(j * a.samplesPerFrame * kUnitsPerSecond / a.sampleRate);
}

// The AVC sequence-header tag inside a stream header: it follows the 183
// bytes of file header and onMetaData.
constexpr size_t kAvcTagOffset = 183;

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
    Video video;
    if (haveVideo && !LoadVideo(options, video, error)) return false;
    std::vector<uint8_t> audioFile;
    AudioStream audio;
    if (haveAudio && !LoadAudio(options.audioPath, audioFile, audio, error)) return false;

    const uint64_t videoCount = haveVideo ? video.accessUnits.size() : 0;
    const uint64_t audioCount = haveAudio ? audio.frames.size() : 0;
    const double videoSeconds =
        haveVideo ? static_cast<double>(videoCount) / video.fps.value() : 0.0;

    StreamInfo info{};
    if (haveVideo) {
        info.sps = video.sps.data;
        info.spsLength = static_cast<uint32_t>(video.sps.size);
        info.pps = video.pps.data;
        info.ppsLength = static_cast<uint32_t>(video.pps.size);
        info.width = static_cast<int32_t>(video.info.width);
        info.height = static_cast<int32_t>(video.info.height);
        info.videoDataRate = static_cast<int32_t>(
            videoSeconds > 0
                ? static_cast<double>(video.payloadBytes) * 8 / videoSeconds / 1000 + 0.5
                : 0);
    }
    if (haveAudio) {
        info.audioHeader = audio.sequenceHeader.empty() ? nullptr : audio.sequenceHeader.data();
        info.audioHeaderLength = static_cast<uint32_t>(audio.sequenceHeader.size());
        info.audioTagFlags = audio.flvFlags;
    }

    ManagerPtr manager(CreateFlvPacketManager());
    const uint8_t* header = nullptr;
    int32_t headerLength = 0;
    manager->BuildHeader(&info, &header, &headerLength);
    if (header == nullptr) {
        error = "the parameter sets and audio header do not fit an FLV stream header";
        return false;
    }

    // The library flags audio and video in every file header. Players such
    // as flv.js and mpegts.js wait for every flagged track before they play,
    // so a file with one track says so (TypeFlags: bit 2 audio, bit 0 video).
    std::vector<uint8_t> fileHeader(header, header + headerLength);
    fileHeader[4] = static_cast<uint8_t>((haveAudio ? 0x04 : 0) | (haveVideo ? 0x01 : 0));

    OutputFile out;
    if (!out.Open(options.outputPath, error)) return false;
    if (!out.Write(fileHeader.data(), fileHeader.size(), error)) return false;

    NalUnit currentSps = video.sps, currentPps = video.pps;
    std::vector<uint8_t> frame, tag;
    uint64_t k = 0, j = 0;
    const uint64_t total = videoCount + audioCount;
    while (k < videoCount || j < audioCount) {
        const bool takeVideo =
            k < videoCount && (j >= audioCount || VideoTime(video.fps, k) <= AudioTime(audio, j));
        int32_t tagLength = 0;
        if (takeVideo) {
            const AccessUnit& unit = video.accessUnits[k];
            const int64_t time = VideoTime(video.fps, k);
            // New parameter sets: a new AVC sequence header before this
            // access unit, stamped with its time.
            NalUnit sps = currentSps, pps = currentPps;
            for (const NalUnit& nal : unit.nalUnits) {
                if (nal.type() == kNalSps) sps = nal;
                if (nal.type() == kNalPps) pps = nal;
            }
            if (!Same(sps, currentSps) || !Same(pps, currentPps)) {
                currentSps = sps;
                currentPps = pps;
                info.sps = sps.data;
                info.spsLength = static_cast<uint32_t>(sps.size);
                info.pps = pps.data;
                info.ppsLength = static_cast<uint32_t>(pps.size);
                manager->BuildHeader(&info, &header, &headerLength);
                if (header == nullptr || sps.size < 4) {
                    error = options.videoPath + ": parameter sets in access unit " +
                            std::to_string(k) + " do not fit an FLV sequence header";
                    return false;
                }
                std::vector<uint8_t> sequence(header + kAvcTagOffset,
                                              header + kAvcTagOffset + 31 + sps.size + pps.size);
                const auto ms = static_cast<uint32_t>((time - kT0) / 10000);
                sequence[4] = static_cast<uint8_t>(ms >> 16);
                sequence[5] = static_cast<uint8_t>(ms >> 8);
                sequence[6] = static_cast<uint8_t>(ms);
                sequence[7] = static_cast<uint8_t>(ms >> 24);
                if (!out.Write(sequence.data(), sequence.size(), error)) return false;
            }
            frame.clear();
            for (const NalUnit& nal : unit.nalUnits) {
                const uint8_t startCode[4] = {0, 0, 0, 1};
                frame.insert(frame.end(), startCode, startCode + 4);
                frame.insert(frame.end(), nal.data, nal.data + nal.size);
            }
            tag.resize(frame.size() + 20);
            manager->PackFrame(true, unit.idr, frame.data(), static_cast<uint32_t>(frame.size()),
                               time, tag.data(), &tagLength);
            if (tagLength == 0) {
                error = options.videoPath + ": access unit " + std::to_string(k) +
                        " is too large for an FLV tag";
                return false;
            }
            ++summary.videoTags;
            if (unit.idr) ++summary.keyFrames;
            ++k;
        } else {
            const AudioFrame& a = audio.frames[j];
            frame.assign(a.data, a.data + a.size);
            tag.resize(frame.size() + 17);
            manager->PackFrame(false, false, frame.data(), static_cast<uint32_t>(frame.size()),
                               AudioTime(audio, j), tag.data(), &tagLength);
            if (tagLength == 0) {
                error = options.audioPath + ": frame " + std::to_string(j) +
                        " is too large for an FLV tag";
                return false;
            }
            ++summary.audioTags;
            ++j;
        }
        if (!out.Write(tag.data(), static_cast<size_t>(tagLength), error)) return false;
        ++summary.tags;
        if (options.progress && summary.tags % 256 == 0) {
            std::fprintf(stderr, "\rflvpack: %llu of %llu frames",
                         static_cast<unsigned long long>(summary.tags),
                         static_cast<unsigned long long>(total));
        }
    }
    if (options.progress) std::fprintf(stderr, "\r\033[K");
    if (!out.Commit(error)) return false;

    summary.bytes = out.bytesWritten();
    const double audioSeconds =
        haveAudio ? static_cast<double>(audioCount) * audio.samplesPerFrame / audio.sampleRate
                  : 0.0;
    summary.duration = std::max(videoSeconds, audioSeconds);
    if (haveVideo) {
        summary.width = video.info.width;
        summary.height = video.info.height;
        summary.fps = video.fps.value();
    }
    return true;
}

}  // namespace flvtool
