/*
 * Turns a byte stream of AAC or MP3 frames into timed packets, and sorts inputs by their first
 * bytes. Opening detects the codec, then reads one frame ahead, because the track's configuration
 * is known only after a frame has been scanned; that frame is the first packet given out. Packets
 * point into the reader's buffer, so a frame's bytes are consumed only when the following one is
 * asked for. Times are computed from a running frame count, not from anything in the stream.
 */
#include "input/raw_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "input/audio.h"
#include "input/byte_reader.h"
#include "input/h264.h"
#include "input/host_clock.h"

namespace flvtool {
namespace {

// AAC in ADTS or MP3, read as a stream: one frame at a time.
class RawAudioSource final : public PacketSource {
public:
    // Takes over the reader, also when it fails. `Want` only looks at the bytes, so the first
    // `Read` starts again at the same place.
    bool Open(ByteReader&& in, std::string& error) {
        in_ = std::move(in);
        const std::string path = in_.name();
        live_ = !in_.regularFile();
        const size_t n = in_.Want(4096);
        const AudioCodec codec = DetectAudio(in_.data(), n);
        if (codec == AudioCodec::None) {
            error = in_.failed() ? in_.error() : path + ": neither AAC in ADTS nor MP3";
            return false;
        }
        scanner_ = std::make_unique<AudioScanner>(codec);
        // The first frame gives the stream's configuration.
        const Result first = Read(pending_, error);
        if (first == Result::Error) return false;
        if (first == Result::End) {
            error =
                path + ": " + (codec == AudioCodec::Aac ? "no ADTS frames" : "no MP3 audio frames");
            if (!scanner_->firstProblem.empty()) error += " (" + scanner_->firstProblem + ")";
            return false;
        }
        havePending_ = true;
        track_.flags = scanner_->stream.flvFlags;
        track_.sequenceHeader = scanner_->stream.sequenceHeader;
        return true;
    }

    const VideoTrack* video() const override { return nullptr; }
    const AudioTrack* audio() const override { return dropped_ ? nullptr : &track_; }
    bool live() const override { return live_; }
    void DropVideo() override {}
    void DropAudio() override { dropped_ = true; }

    Result Next(MediaPacket& out, std::string& error) override {
        if (dropped_) return Result::End;
        // The frame read in `Open` is still unconsumed, so its data pointer holds until the next
        // `Read`.
        if (havePending_) {
            havePending_ = false;
            out = pending_;
            return Result::Packet;
        }
        const Result r = Read(out, error);
        // At the end or on an error, what the scanner has noted moves to the source's own
        // warnings, with the input's name in front.
        if (r != Result::Packet) FlushWarnings();
        return r;
    }

private:
    // Asks the scanner about a growing window of bytes until it finds a frame, the end or an
    // error. Fewer bytes than wanted tell the scanner that the input ends there.
    Result Read(MediaPacket& out, std::string& error) {
        in_.Consume(consumeNext_);
        consumeNext_ = 0;
        for (size_t want = 4096;;) {
            const size_t avail = in_.Want(want);
            // Checked before scanning: a failed read also gives few bytes and would pass for the
            // end of the stream.
            if (in_.failed()) {
                error = in_.error();
                return Result::Error;
            }
            AudioFrame frame{};
            size_t consumed = 0;
            std::string why;
            const auto step = scanner_->Next(in_.data(), avail, avail < want, in_.position(), frame,
                                             consumed, want, why);
            switch (step) {
                case AudioScanner::Step::Error:
                    error = in_.name() + ": " + why;
                    return Result::Error;
                case AudioScanner::Step::End:
                    return Result::End;
                case AudioScanner::Step::More:
                    // Goes round the outer loop with the `want` that the scanner left; `break`
                    // below leaves only the switch.
                    continue;
                case AudioScanner::Step::Skip:
                    Skip(consumed);
                    want = 4096;
                    continue;
                case AudioScanner::Step::Frame:
                    break;
            }
            out = MediaPacket{};
            // The frame lies in the reader's buffer, which stays put until
            // the next read: handed out as it is.
            out.data = const_cast<uint8_t*>(frame.data);
            out.size = frame.size;
            out.dts = out.pts = Time(frames_);
            // The difference of two rounded times, so each frame ends exactly where the next
            // begins.
            out.duration = Time(frames_ + 1) - out.dts;
            ++frames_;
            consumeNext_ = consumed;
            return Result::Packet;
        }
    }

    // Leaves out `n` bytes, also more than the reader holds (a large tag).
    void Skip(uint64_t n) {
        while (n > 0) {
            const size_t avail = in_.Want(static_cast<size_t>(std::min<uint64_t>(n, 1 << 20)));
            // The input ended or failed inside the skipped part; the next round of `Read` finds
            // out which.
            if (avail == 0) return;
            const size_t step = static_cast<size_t>(std::min<uint64_t>(n, avail));
            in_.Consume(step);
            n -= step;
        }
    }

    void FlushWarnings() {
        for (const std::string& w : scanner_->warnings) warnings.push_back(in_.name() + ": " + w);
        scanner_->warnings.clear();
    }

    // Start of frame `j`, multiplied before dividing so that rounding never adds up. With 1024
    // samples at 44100 Hz, frames 1 and 2 start at 232199 and 464399, and frame 1 lasts 232200.
    int64_t Time(uint64_t j) const {
        const AudioStream& a = scanner_->stream;
        return static_cast<int64_t>(j * a.samplesPerFrame * kUnitsPerSecond / a.sampleRate);
    }

    ByteReader in_;
    std::unique_ptr<AudioScanner> scanner_;
    AudioTrack track_;
    MediaPacket pending_;
    bool havePending_ = false;
    // Size of the frame handed out last, still in the reader's buffer.
    size_t consumeNext_ = 0;
    uint64_t frames_ = 0;
    bool dropped_ = false;
    bool live_ = false;
};

}  // namespace

std::unique_ptr<PacketSource> OpenRawAudio(ByteReader&& in, std::string& error) {
    auto source = std::make_unique<RawAudioSource>();
    if (!source->Open(std::move(in), error)) return nullptr;
    return source;
}

std::unique_ptr<PacketSource> OpenRawAudio(const std::string& path, std::string& error) {
    ByteReader in;
    if (!in.Open(path, error)) return nullptr;
    return OpenRawAudio(std::move(in), error);
}

// 00 00 00 01 67 gives H264, 00 00 00 01 40 01 gives None. Start codes are tested before audio.
RawKind DetectRawBytes(const uint8_t* head, size_t size) {
    if (size < 4) return RawKind::None;
    const bool startCode = (head[0] == 0 && head[1] == 0 && head[2] == 1) ||
                           (head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1);
    if (startCode) {
        // HEVC in Annex B begins with a VPS, SPS, PPS, access unit
        // delimiter or SEI in HEVC's two-byte NAL header (layer 0,
        // temporal id 1: 40 01, 42 01, ...), which as H.264 would be NAL
        // types no stream begins with: it goes to libavformat's HEVC
        // reader.
        const size_t at = head[2] == 1 ? 3 : 4;
        const bool hevc = size > at + 1 && head[at + 1] == 0x01 &&
                          (head[at] == 0x40 || head[at] == 0x42 || head[at] == 0x44 ||
                           head[at] == 0x46 || head[at] == 0x4E);
        return hevc ? RawKind::None : RawKind::H264;
    }
    if (DetectAudio(head, size) != AudioCodec::None) return RawKind::Audio;
    return RawKind::None;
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
    // Tested before the cast, which would turn -1 into a huge size; an unread input has size 0 and
    // gives None.
    return n < 0 ? RawKind::None : DetectRawBytes(head, static_cast<size_t>(n));
}

}  // namespace flvtool
