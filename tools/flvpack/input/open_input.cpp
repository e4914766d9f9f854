/*
 * Chooses the reader for an input by looking at its content: H.264 and audio elementary streams go
 * to the raw readers, the rest to libavformat where it is built in. Standard input can be read
 * only once, so it is opened before the choice and handed on, while a named input is passed on by
 * name.
 */
#include "input/open_input.h"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "input/byte_reader.h"
#include "input/raw_input.h"
#if FLVPACK_HAVE_LIBAV
#include "input/av_input.h"
#endif

namespace flvtool {
namespace {

#if FLVPACK_HAVE_LIBAV
// The frame rate is not handed over, as it applies to elementary video alone.
AvInputOptions LibavOptions(const InputOptions& options) {
    AvInputOptions av;
    av.video = options.video;
    av.audio = options.audio;
    av.readTimeoutUs = options.readTimeoutUs;
    av.arrivalOrder = options.arrivalOrder;
    av.quiet = options.quiet;
    return av;
}
#endif

}  // namespace

// "-" stands for standard input even if a file has that name. stat follows symbolic links, so a
// link to a regular file counts.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsUrl(const std::string& input) { return input.find("://") != std::string::npos; }

bool IsLiveUrl(const std::string& url) {
    for (const char* scheme :
         {"udp://", "srt://", "rtsp://", "rtsps://", "rtp://", "tcp://", "rtmp://", "rtmps://"}) {
        if (url.compare(0, std::strlen(scheme), scheme) == 0) return true;
    }
    return false;
}

std::unique_ptr<PacketSource> OpenInput(const std::string& name, const InputOptions& options,
                                        std::string& error) {
    if (name == "-") {
        // Standard input is looked into where it is read, so that what was
        // looked at stays for the reader that takes it.
        ByteReader in;
        if (!in.Open(name, error)) return nullptr;
        // A short input may give fewer bytes, so detection goes by n.
        const size_t n = in.Want(4096);
        switch (DetectRawBytes(in.data(), n)) {
            case RawKind::H264:
                return OpenRawVideo(std::move(in), options.fps, error);
            case RawKind::Audio:
                return OpenRawAudio(std::move(in), error);
            case RawKind::None:
                // Leaves the switch for the fallback below, as does the same case for named
                // inputs.
                break;
        }
#if FLVPACK_HAVE_LIBAV
        return AvInput::Open(std::move(in), LibavOptions(options), error);
#else
        error = "standard input: not an H.264, AAC or MP3 elementary stream";
        return nullptr;
#endif
    }
    switch (DetectRawInput(name)) {
        case RawKind::H264:
            return OpenRawVideo(name, options.fps, error);
        case RawKind::Audio:
            return OpenRawAudio(name, error);
        case RawKind::None:
            break;
    }
#if FLVPACK_HAVE_LIBAV
    return AvInput::Open(name, LibavOptions(options), error);
#else
    error = name +
            ": not an H.264, AAC or MP3 elementary stream, and this flvpack was built "
            "without libavformat for other containers";
    return nullptr;
#endif
}

}  // namespace flvtool
