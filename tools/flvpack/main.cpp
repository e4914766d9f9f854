// flvpack: the command-line host. Muxes H.264 video and AAC/MP3 audio into
// FLV through the library, and serves live sources as HTTP-FLV.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mux.h"
#include "rtmp/rtmp_url.h"
#if FLVPACK_HAVE_SERVE
#include "serve/serve_command.h"
#endif

#ifndef FLVPACK_VERSION
// Dispatches on the first argument and turns the outcome into the exit status: 0 for success or
// help, 1 for a mux that failed, 2 for a misuse. For a mux, the arguments are parsed into a
// MuxOptions, checked together once all are read, and handed to Mux, which does the work and fills
// a summary. Messages, warnings and the closing summary go to standard error, since standard
// output may be carrying the FLV itself.
#define FLVPACK_VERSION "unknown"
#endif

namespace {

// Adjacent literals join into one string, so the serve part can be switched by the preprocessor
// inside it; the closing semicolon stays outside the condition. Printed with fputs, never as a
// format.
const char kUsage[] =
    "usage: flvpack mux -i INPUT [-i INPUT] [-vn] [-an] [--fps RATE] -o OUT.flv\n"
    "       flvpack mux [--video IN.h264] [--audio IN.aac|IN.mp3] [--fps RATE] -o OUT.flv\n"
    "\n"
    "Muxes H.264 video and AAC or MP3 audio into FLV.\n"
    "\n"
    "  -i INPUT       a file in any container FFmpeg reads (MP4, MKV, MPEG-TS, FLV, ...),\n"
    "                 a live URL (udp://, srt://, rtsp://, tcp://), an elementary stream\n"
    "                 (H.264 Annex B, AAC in ADTS, MP3: read by content), or - for\n"
    "                 standard input; each track is taken from the first input that has it\n"
    "  -vn, -an       leave the video or the audio out\n"
    "  --video FILE   H.264 elementary stream (Annex B); - reads standard input\n"
    "  --audio FILE   AAC in ADTS, or MP3; - reads standard input\n"
    "  --fps RATE     frame rate of an elementary video stream: 25, 29.97 or 30000/1001\n"
    "                 (default: the SPS's timing information, else 25)\n"
    "  -o FILE        output FLV file (a device or FIFO is written through, a\n"
    "                 symbolic link's target replaced); - writes to standard output;\n"
    "                 rtmp://HOST[:PORT]/APP/KEY publishes to an RTMP server\n"
    "  --realtime     send files at their own pace (implied for rtmp://)\n"
    "  --time-offset MS  add MS to every tag time\n"
    "  --insecure     rtmps://: take the server's certificate unchecked (a self-signed\n"
    "                 test server; never for a real service)\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "A live input runs until it ends or Ctrl-C, which completes the file and keeps it.\n"
#if FLVPACK_HAVE_SERVE
    "\n"
    "       flvpack serve [--listen HOST:PORT] NAME=INPUT [NAME=INPUT ...]\n"
    "\n"
    "Serves live streams as HTTP-FLV; flvpack serve --help tells more.\n"
#endif
    ;

// Returns the status it is given, so a caller can report and leave in one statement. The default 1
// is for failures at run time; misuses pass 2.
int Fail(const std::string& message, int code = 1) {
    std::fprintf(stderr, "flvpack: %s\n", message.c_str());
    return code;
}

// Negative, so it can't be confused with the statuses 0 and 2 that ParseMuxOptions returns.
constexpr int kGoOn = -1;

// What the options say together: null when they make a mux, or what is
// wrong.
const char* CheckMuxOptions(const flvtool::MuxOptions& options, bool haveOutput) {
    // Standard input can be read only once, so its uses are added up across all three ways of
    // naming it: "--video - -i -" counts 1 + 0 + 1 = 2 and is refused.
    const int fromStdin =
        (options.videoPath == "-") + (options.audioPath == "-") +
        static_cast<int>(std::count(options.inputs.begin(), options.inputs.end(), "-"));
    if (fromStdin > 1) return "only one input can be standard input";
    if (options.videoPath.empty() && options.audioPath.empty() && options.inputs.empty()) {
        return "nothing to mux: give -i INPUT, or --video, --audio or both";
    }
    // The second test also refuses an empty name, as in -o "".
    if (!haveOutput || options.outputPath.empty()) return "no output: give -o OUT.flv";
    return nullptr;
}

// The options of `flvpack mux`: kGoOn, or the exit status (help, a misuse).
int ParseMuxOptions(int argc, char** argv, flvtool::MuxOptions& options) {
    bool haveOutput = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument whatever it looks like, so a lone "-" passes as a value. It
        // advances the loop's own i, which keeps the value from being read as an option; at the
        // end of the list it returns false and leaves the target alone.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-i") {
            std::string input;
            if (!value(input)) return Fail("-i needs a file or URL", 2);
            // Inputs add up and keep their order, which decides whose track is taken; a repeated
            // --video, --audio or -o replaces the earlier value instead.
            options.inputs.push_back(input);
        } else if (arg == "-vn") {
            options.noVideo = true;
        } else if (arg == "-an") {
            options.noAudio = true;
        } else if (arg == "--video") {
            if (!value(options.videoPath)) return Fail("--video needs a file", 2);
        } else if (arg == "--audio") {
            if (!value(options.audioPath)) return Fail("--audio needs a file", 2);
        } else if (arg == "--fps") {
            std::string rate;
            // The order matters: the rate is judged plausible only after it has parsed into
            // options.fps.
            if (!value(rate) || !flvtool::ParseFrameRate(rate, options.fps) ||
                !flvtool::PlausibleFrameRate(options.fps)) {
                return Fail(
                    "--fps needs a frame rate from 1/60 to 1000, such as 25, 29.97 or 30000/1001",
                    2);
            }
        } else if (arg == "--realtime") {
            options.realtime = true;
        } else if (arg == "--insecure") {
            options.insecure = true;
        } else if (arg == "--time-offset") {
            std::string ms;
            char* end = nullptr;
            // An empty value must be caught here: strtoll would read it as 0 with nothing left
            // over, and it would pass the next check.
            if (!value(ms) || ms.empty()) return Fail("--time-offset needs milliseconds", 2);
            const long long v = std::strtoll(ms.c_str(), &end, 10);
            // Leftover characters refuse "10s" or "abc". The upper limit is 2147483647 - 86400000
            // = 2061083647, and a number too big for long long is clamped by strtoll and so fails
            // it too.
            if (*end != '\0' || v < 0 || v > 0x7FFFFFFFLL - 86400000LL) {
                return Fail("--time-offset needs milliseconds from 0 to 2^31 - 1 less a day", 2);
            }
            options.timeOffsetMs = v;
        } else if (arg == "-o" || arg == "--output") {
            if (!value(options.outputPath))
                return Fail("-o needs a file, or - for standard output", 2);
            haveOutput = true;
        } else {
            return Fail("unknown option '" + arg + "' (try --help)", 2);
        }
    }
    const char* wrong = CheckMuxOptions(options, haveOutput);
    if (wrong != nullptr) return Fail(wrong, 2);
    // The progress line rewrites itself with terminal codes, so it is shown only when standard
    // error is a terminal.
    options.progress = ::isatty(2) != 0 && options.outputPath != "-";
    return kGoOn;
}

// `flvpack mux ARGS`: parses the options, muxes, prints the summary.
int RunMux(int argc, char** argv) {
    flvtool::MuxOptions options;
    const int status = ParseMuxOptions(argc, argv, options);
    if (status != kGoOn) return status;
    const bool publishing = flvtool::IsRtmpUrl(options.outputPath);

    flvtool::MuxSummary summary;
    std::string error;
    const bool ok = flvtool::Mux(options, summary, error);
    // Printed before the result is looked at, because Mux collects the inputs' warnings on failure
    // as well, and they may explain it.
    for (const std::string& warning : summary.warnings) {
        std::fprintf(stderr, "flvpack: warning: %s\n", warning.c_str());
    }
    if (!ok) return Fail(error);

    std::fprintf(
        stderr,
        "flvpack: %s: %llu tags (%llu video, %llu audio), %.2f s, %llu key frame%s, "
        "%llu bytes%s\n",
        options.outputPath == "-" ? "stdout"
        : publishing              ? "published"  // the URL holds a stream key
                                  : options.outputPath.c_str(),
        static_cast<unsigned long long>(summary.counts.tags),
        static_cast<unsigned long long>(summary.counts.videoTags),
        static_cast<unsigned long long>(summary.counts.audioTags), summary.duration,
        static_cast<unsigned long long>(summary.counts.keyFrames),
        summary.counts.keyFrames == 1 ? "" : "s", static_cast<unsigned long long>(summary.bytes),
        summary.stopped ? (publishing ? " (publishing stopped)" : " (recording stopped)") : "");
    // A run ended by Ctrl-C also gets here when its output was completed, so it counts as a
    // success.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("flvpack %s\n", FLVPACK_VERSION);
        return 0;
    }
    // Skips the program name and the command, so the parser's index 0 is the first option.
    if (command == "mux") return RunMux(argc - 2, argv + 2);
#if FLVPACK_HAVE_SERVE
    // In a build without the server this branch is absent, and "serve" is reported as an unknown
    // command with status 2.
    if (command == "serve") return flvtool::RunServe(argc - 2, argv + 2);
#endif
    return Fail("unknown command '" + command + "' (try --help)", 2);
}
