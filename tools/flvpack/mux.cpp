#include "mux.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "input/byte_reader.h"
#include "input/host_clock.h"
#include "input/open_input.h"
#include "input/packet_source.h"
#include "input/raw_input.h"
#include "output/output_file.h"
#include "output/tag_writer.h"
#include "rtmp/rtmp_url.h"
#if FLVPACK_HAVE_RTMP
#include "rtmp/rtmp_sink.h"
#endif
#if FLVPACK_HAVE_LIBAV
#include "input/av_input.h"
#endif

namespace flvtool {
namespace {

// Ctrl-C on a live input ends the recording: the file is completed and kept.
// (Lock-free, so a signal handler may set it.)
std::atomic<int> g_stop{0};
extern "C" void StopRecording(int) { g_stop = 1; }

// The muxer's sink: everything goes to the file in order.
class FileSink final : public TagSink {
public:
    explicit FileSink(OutputFile& out) : out_(out) {}
    bool Put(Kind, bool, const uint8_t* data, size_t size, std::string& error) override {
        return out_.Write(data, size, error);
    }
    void Patch(uint64_t offset, const uint8_t* data, size_t size) override {
        out_.Patch(offset, data, size);
    }

private:
    OutputFile& out_;
};

struct Input {
    std::string name;
    std::unique_ptr<PacketSource> source;
    MediaPacket pending;
    bool havePending = false;
    bool ended = false;
};

// The output must not be one of the inputs: it would be replaced while it
// is read, or overwritten outright.
// The output is FLV whatever its name: a name that says otherwise gets a
// word (players and tools go by the extension).
void WarnOfOtherContainer(const std::string& path, MuxSummary& summary) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* other :
         {"mp4", "m4v", "mov", "mkv", "webm", "ts", "m2ts", "avi", "mpg", "3gp"}) {
        if (ext == other) {
            summary.warnings.push_back(
                path + ": flvpack writes FLV, not ." + ext +
                " (name the file .flv, or remux it: ffmpeg -i OUT.flv -c copy " + "OUT." + ext +
                ")");
            return;
        }
    }
}

bool CheckOutputIsNoInput(const MuxOptions& options, std::string& error) {
    if (options.outputPath == "-") return true;
    std::vector<std::string> inputs = options.inputs;
    inputs.push_back(options.videoPath);
    inputs.push_back(options.audioPath);
    for (const std::string& input : inputs) {
        if (input.empty() || input == "-") continue;
        if (SameFile(input, options.outputPath)) {
            error = "the output " + options.outputPath + " is the input " + input;
            return false;
        }
    }
    return true;
}

InputOptions InputOptionsOf(const MuxOptions& options) {
    InputOptions in;
    in.fps = options.fps;
    in.video = !options.noVideo;
    in.audio = !options.noAudio;
    return in;
}

bool OpenInputs(const MuxOptions& options, std::vector<Input>& inputs, std::string& error) {
    auto add = [&](const std::string& name, std::unique_ptr<PacketSource> source) {
        if (!source) return false;
        inputs.push_back({name, std::move(source), {}, false, false});
        return true;
    };
    if (!options.videoPath.empty() &&
        !add(options.videoPath, OpenRawVideo(options.videoPath, options.fps, error)))
        return false;
    if (!options.audioPath.empty() &&
        !add(options.audioPath, OpenRawAudio(options.audioPath, error)))
        return false;
    for (const std::string& name : options.inputs) {
        if (!add(name, OpenInput(name, InputOptionsOf(options), error))) return false;
    }
    // Each track from the first input that has it; -vn and -an drop one.
    bool haveVideo = false, haveAudio = false;
    for (Input& in : inputs) {
        if (in.source->video() != nullptr && (haveVideo || options.noVideo)) in.source->DropVideo();
        if (in.source->audio() != nullptr && (haveAudio || options.noAudio)) in.source->DropAudio();
        haveVideo |= in.source->video() != nullptr;
        haveAudio |= in.source->audio() != nullptr;
    }
    if (!haveVideo && !haveAudio) {
        error = "nothing to mux: the inputs have no video or audio left to take";
        return false;
    }
    return true;
}

// The input whose next packet comes first in decoding time (video first on
// a tie); -1 when every input has ended.
int Earliest(std::vector<Input>& inputs, std::string& error, bool& failed) {
    int best = -1;
    for (size_t i = 0; i < inputs.size(); ++i) {
        Input& in = inputs[i];
        if (!in.havePending && !in.ended) {
            switch (in.source->Next(in.pending, error)) {
                case PacketSource::Result::Packet:
                    in.havePending = true;
                    break;
                case PacketSource::Result::End:
                    in.ended = true;
                    break;
                case PacketSource::Result::Error:
                    failed = true;
                    return -1;
            }
        }
        if (!in.havePending) continue;
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const MediaPacket& a = in.pending;
        const MediaPacket& b = inputs[static_cast<size_t>(best)].pending;
        if (a.dts < b.dts || (a.dts == b.dts && a.video && !b.video)) best = static_cast<int>(i);
    }
    return best;
}

// Elementary video muxed at a guessed 25 fps beside audio: when the audio's
// length puts the video plainly at a common rate, say which.
void SuggestFrameRate(std::vector<Input>& inputs, double audioSeconds) {
    if (audioSeconds < 1) return;
    for (Input& in : inputs) {
        if (!in.source->frameRateGuessed() || in.source->video() == nullptr) continue;
        const double rate = static_cast<double>(in.source->framesGiven()) / audioSeconds;
        static const struct {
            double value;
            const char* text;
        } kRates[] = {{24000.0 / 1001, "23.976"}, {24, "24"}, {25, "25"},
                      {30000.0 / 1001, "29.97"},  {30, "30"}, {50, "50"},
                      {60000.0 / 1001, "59.94"},  {60, "60"}};
        // The nearest common rate, when within 3% (an encoder's priming
        // and the last frames make the audio a little longer or shorter).
        const auto* best = &kRates[0];
        for (const auto& r : kRates) {
            if (std::abs(rate - r.value) < std::abs(rate - best->value)) best = &r;
        }
        if (best->value != 25 && std::abs(rate - best->value) / best->value < 0.03) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f", audioSeconds);
            in.source->warnings.push_back(in.name + ": the audio lasts " + seconds +
                                          " s, which puts the video at " + best->text +
                                          " fps: give --fps " + best->text);
        }
    }
}

// The stream's tracks: from the inputs that have them.
struct Tracks {
    const VideoTrack* video = nullptr;
    const AudioTrack* audio = nullptr;
    bool live = false;  // an input runs until it ends
};

Tracks TracksOf(const std::vector<Input>& inputs) {
    Tracks tracks;
    for (const Input& in : inputs) {
        if (in.source->video() != nullptr) tracks.video = in.source->video();
        if (in.source->audio() != nullptr) tracks.audio = in.source->audio();
        tracks.live |= in.source->live();
    }
    return tracks;
}

// What the inputs skipped or guessed reaches the summary however the mux
// ends (some of it is known only at the end of an input).
struct CollectWarnings {
    std::vector<Input>& inputs;
    MuxSummary& summary;
    ~CollectWarnings() {
        for (const Input& in : inputs) {
            summary.warnings.insert(summary.warnings.end(), in.source->warnings.begin(),
                                    in.source->warnings.end());
        }
    }
};

// A recording: Ctrl-C ends it and keeps what has been written; a
// publication ends with the stream unpublished.
void StopOnSignals() {
    g_stop = 0;
    std::signal(SIGINT, StopRecording);
    std::signal(SIGTERM, StopRecording);
#if FLVPACK_HAVE_LIBAV
    AvInput::SetInterruptFlag(&g_stop);
#endif
}

// Sleeps until `due` or Ctrl-C; false on Ctrl-C.
bool WaitUntil(std::chrono::steady_clock::time_point due) {
    while (g_stop == 0 && std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
    }
    return g_stop == 0;
}

// How far the frames written reach, from the first one's decoding time.
struct Covered {
    int64_t lastPts = 0;
    int64_t end = 0;       // the end of the last frame shown
    int64_t audioEnd = 0;  // of the audio alone
};

// Every frame of the inputs, in decoding order, into the writer; with
// `realtime`, files at their own pace. Times start where the earliest
// packet is, at T0. Returns false on an error; Ctrl-C ends it with true.
bool WriteFrames(std::vector<Input>& inputs, TagWriter& writer, const MuxOptions& options,
                 bool realtime, bool interruptible, const TagCounts& counts, Covered& covered,
                 std::string& error) {
    const auto wallStart = std::chrono::steady_clock::now();
    bool haveOrigin = false;
    int64_t origin = 0;
    bool failed = false;
    while (g_stop == 0) {
        const int i = Earliest(inputs, error, failed);
        if (failed) return false;
        if (i < 0) break;
        Input& in = inputs[static_cast<size_t>(i)];
        in.havePending = false;
        if (!haveOrigin) {
            origin = in.pending.dts;
            haveOrigin = true;
        }
        const int64_t dts = kT0 + in.pending.dts - origin;
        const int64_t pts = kT0 + in.pending.pts - origin;
        // Files at their own pace: each frame when its time comes (a live
        // input keeps its own).
        if (realtime && !in.source->live() &&
            !WaitUntil(wallStart + UnitsToMicroseconds(dts - kT0))) {
            break;
        }
        if (!writer.Write(in.pending, dts, pts, in.name, error)) {
            // Ctrl-C while a publisher waited on its server (a write, a
            // reconnection) ends the publishing as asked, not as a failure.
            if (interruptible && g_stop != 0) break;
            return false;
        }
        covered.lastPts = std::max(covered.lastPts, pts - kT0);
        covered.end = std::max(covered.end, pts - kT0 + in.pending.duration);
        if (!in.pending.video) {
            covered.audioEnd = std::max(covered.audioEnd, pts - kT0 + in.pending.duration);
        }
        if (options.progress && counts.tags % 256 == 0) {
            std::fprintf(stderr, "\rflvpack: %llu frames, %.1f s",
                         static_cast<unsigned long long>(counts.tags),
                         UnitsToSeconds(covered.lastPts));
        }
    }
    if (options.progress) std::fprintf(stderr, "\r\033[K");
    return true;
}

// A file gets its real duration, and elementary video its data rate, in
// onMetaData, as FFmpeg's muxer writes them at the end.
void Complete(std::vector<Input>& inputs, TagWriter& writer, const Covered& covered) {
    double bitsPerSecond = 0;
    for (const Input& in : inputs) {
        if (in.source->video() != nullptr) bitsPerSecond = in.source->MeasuredVideoBitsPerSecond();
    }
    writer.PatchMetadata(UnitsToSeconds(covered.end), bitsPerSecond);
    SuggestFrameRate(inputs, UnitsToSeconds(covered.audioEnd));
}

}  // namespace

bool Mux(const MuxOptions& options, MuxSummary& summary, std::string& error) {
    summary = MuxSummary{};
    const bool rtmp = IsRtmpUrl(options.outputPath);
#if FLVPACK_HAVE_RTMP
    RtmpTarget target;
    if (rtmp && !ParseRtmpUrl(options.outputPath, target, error)) return false;
    target.insecure = options.insecure;
#else
    if (rtmp) {
        error = "this flvpack was built without RTMP publishing (it needs standalone Asio)";
        return false;
    }
#endif
    if (!rtmp && !CheckOutputIsNoInput(options, error)) return false;
    if (!rtmp) WarnOfOtherContainer(options.outputPath, summary);
    // Opened first, so that an interrupted run is cleaned up at any point.
    OutputFile out;
    if (!rtmp && !out.Open(options.outputPath, error)) return false;

    std::vector<Input> inputs;
    const CollectWarnings collect{inputs, summary};
    if (!OpenInputs(options, inputs, error)) return false;
    const Tracks tracks = TracksOf(inputs);
    const bool realtime = options.realtime || rtmp;
    if (tracks.live || realtime) StopOnSignals();

    FileSink file(out);
#if FLVPACK_HAVE_RTMP
    std::unique_ptr<RtmpSink> publisher;
    if (rtmp) {
        publisher.reset(new RtmpSink(target, &g_stop));
        if (!publisher->Open(error)) return false;
    }
    TagSink& sink = rtmp ? static_cast<TagSink&>(*publisher) : file;
#else
    TagSink& sink = file;
#endif
    TagWriter writer(sink, summary.counts);
    writer.SetTimeOffset(options.timeOffsetMs);
    if (!writer.WriteHeader(tracks.video, tracks.audio, error)) return false;
    Covered covered;
    if (!WriteFrames(inputs, writer, options, realtime, rtmp, summary.counts, covered, error)) {
        return false;
    }
    Complete(inputs, writer, covered);
#if FLVPACK_HAVE_RTMP
    if (rtmp) {
        publisher->Close();
        summary.bytes = publisher->bytesSent();
    }
#endif
    if (!rtmp) {
        if (!out.Commit(error)) return false;
        summary.bytes = out.bytesWritten();
    }
    summary.duration = UnitsToSeconds(covered.end);
    summary.stopped = g_stop != 0;
    return true;
}

}  // namespace flvtool
