/*
 * Turns a raw audio file, held whole in memory, into a packet source, and tells from a file's
 * first bytes whether it is H.264 with start codes or audio. LoadAudio reads and parses the file,
 * then RawAudioSource hands out one frame per Next, timed by the frame's index. Detection opens
 * the path by itself and shares no state with loading.
 */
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

namespace flvtool {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // host time is in 100 ns units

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

class RawAudioSource final : public PacketSource {
public:
    // Moving a vector hands over its buffer, so the frame pointers that parsing left in the stream
    // still point into file_. A copy would leave them pointing at the caller's vector.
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
        out.dts = out.pts = Time(j);
        // The gap to the next frame's time, not a fixed length, so that durations add up exactly
        // despite rounding.
        out.duration = Time(j + 1) - out.dts;
        return Result::Packet;
    }

private:
    int64_t Time(uint64_t j) const {
        // Counted from the index, so rounding errors don't build up: with 1024 samples per frame
        // at 44100 Hz, frame 1 starts at 232199 and frame 2 at 464399, which makes frame 1 last
        // 232200.
        return static_cast<int64_t>(j * stream_.samplesPerFrame * kUnitsPerSecond /
                                    stream_.sampleRate);
    }

    std::vector<uint8_t> file_;
    AudioStream stream_;
    AudioTrack track_;
    uint64_t next_ = 0;
    bool dropped_ = false;
};

}  // namespace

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
    // Also ends here when the file isn't regular (n is still 0) or the read failed (n is -1),
    // before the cast to an unsigned size.
    if (n < 4) return RawKind::None;
    const size_t size = static_cast<size_t>(n);
    const bool startCode = (head[0] == 0 && head[1] == 0 && head[2] == 1) ||
                           (head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1);
    if (startCode) return RawKind::H264;
    if (DetectAudio(head, size) != AudioCodec::None) return RawKind::Audio;
    return RawKind::None;
}

}  // namespace flvtool
