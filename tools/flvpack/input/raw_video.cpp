// H.264 Annex B read as a stream: NAL units into access units, access units
// into frames (two fields of a PAFF frame into one), picture order counts,
// and the presentation order of a decoder's output process. Memory holds
// the frames that wait for their presentation time, a few at a time.
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "input/annexb_reader.h"
#include "input/byte_reader.h"
#include "input/h264.h"
#include "input/host_clock.h"
#include "input/picture_order.h"
#include "input/raw_input.h"

namespace flvtool {
namespace {

// A stream with no decodable point in this many bytes is refused.
constexpr uint64_t kMaxBytesBeforeKeyFrame = uint64_t{8} << 20;
// Without a reorder depth in the VUI, it is measured over the frames of
// this much of the stream before the first is given out.
constexpr size_t kLookaheadFrames = 120;

bool IsSlice(uint8_t type) { return type == kNalSlice || type == kNalIdr; }

// SEI recovery_point (payloadType 6): a point where decoding can start
// (open GOPs, x264's intra refresh). Such access units are key frames, as
// FFmpeg's muxer marks them.
bool HasRecoveryPoint(const uint8_t* nal, size_t size) {
    size_t pos = 1;
    while (pos + 2 <= size && nal[pos] != 0x80) {  // rbsp_trailing_bits
        uint32_t type = 0, length = 0;
        while (pos < size && nal[pos] == 0xFF) type += 255, ++pos;
        if (pos >= size) return false;
        type += nal[pos++];
        while (pos < size && nal[pos] == 0xFF) length += 255, ++pos;
        if (pos >= size) return false;
        length += nal[pos++];
        if (type == 6) return true;
        pos += length;  // (emulation prevention bytes make this approximate; the
                        // payloads that come before a recovery point are short)
    }
    return false;
}

// One frame in decoding order: Annex B with 4-byte start codes, as the
// library takes it.
struct Frame {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> nals;  // offset in bytes (after the start code), size
    bool idr = false;
    bool decodable = true;  // its parameter sets are known
    bool recoveryPoint = false;
    bool malformed = false;  // a parameter set or its slice header cannot be read
    int64_t poc = 0;
    bool reset = false;
    SliceOrder first{};  // the first slice's header
    bool fieldPic() const { return first.fieldPic; }
};

// --fps, else the SPS's timing information when it gives a rate that
// video has, else 25.
FrameRate ChooseFrameRate(const FrameRate& given, const SpsInfo& info, bool& guessed) {
    guessed = false;
    if (given.valid()) return given;
    // A frame lasts two ticks (one per field).
    const FrameRate stated{info.timeScale, uint64_t{2} * info.numUnitsInTick};
    if (info.numUnitsInTick != 0 && info.timeScale != 0 && PlausibleFrameRate(stated)) {
        return stated;
    }
    guessed = true;
    return {25, 1};
}

class RawVideoSource final : public PacketSource {
public:
    bool Open(ByteReader&& in, const FrameRate& fps, std::string& error);

    const VideoTrack* video() const override { return dropped_ ? nullptr : &track_; }
    const AudioTrack* audio() const override { return nullptr; }
    bool live() const override { return live_; }
    void DropVideo() override { dropped_ = true; }
    void DropAudio() override {}
    Result Next(MediaPacket& out, std::string& error) override;
    // NAL unit bytes over the frames' duration, as the stream header of a
    // whole file states it.
    bool frameRateGuessed() const override { return guessedRate_; }
    uint64_t framesGiven() const override { return given_; }
    double MeasuredVideoBitsPerSecond() const override {
        const double seconds = static_cast<double>(given_) / fps_.value();
        return seconds > 0 ? static_cast<double>(payloadBytes_) * 8 / seconds : 0;
    }

private:
    // The next access unit that holds a picture, its parameter sets and
    // SEI included (units without a slice join the next one); false at the
    // end.
    bool ReadUnit(Frame& unit, std::string& error);
    bool TakeUnit(Frame& unit, std::string& error);
    // The next frame: an access unit, or two field units joined.
    bool ReadFrame(Frame& frame, std::string& error);
    bool Order(Frame& unit, std::string& error);
    void Skipped(const char* what);  // an access unit left out
    // Queues the next frame and hands it to the reorderer; false at the end.
    bool QueueFrame(std::string& error);
    bool FindStart(Frame& frame, std::string& error);
    bool StartReordering(const SpsInfo& sps, std::string& error);
    int64_t Frames(int64_t n) const {
        return n * static_cast<int64_t>(fps_.den) * kUnitsPerSecond /
               static_cast<int64_t>(fps_.num);
    }

    ByteReader in_;
    std::unique_ptr<AnnexBReader> nals_;
    AccessUnitSplitter splitter_;
    std::vector<uint8_t> heldNal_;  // the NAL unit that opened the next access unit
    bool haveHeld_ = false;
    bool ended_ = false;
    ParameterSets sets_;
    PocCounter counter_;
    std::optional<Frame> nextUnit_;  // read ahead to see whether it is a second field
    std::deque<Frame> queue_;        // decoding order, waiting for presentation indices
    std::unique_ptr<Reorderer> reorder_;
    Frame current_;  // the frame given out last
    VideoTrack track_;
    FrameRate fps_;
    uint64_t given_ = 0;  // frames given out
    uint64_t unitsRead_ = 0;
    uint64_t payloadBytes_ = 0;    // of every NAL unit read
    uint64_t malformedUnits_ = 0;  // left out
    bool finished_ = false;
    bool started_ = false;  // the first key frame was found
    bool dropped_ = false;
    bool live_ = false;
    bool firstNal_ = true;
    bool guessedRate_ = false;
    bool hevc_ = false;  // the stream began with an H.265 VPS

    // An H.265 stream begins with a VPS: NAL header 40 01 (type 32). Read as
    // H.264 it holds no slice, so the refusal says what it is.
    std::string HevcHint() const {
        return hevc_ ? " (this is H.265/HEVC; flvpack carries H.264: re-encode it with "
                       "ffmpeg -i IN -c:v libx264 OUT.h264)"
                     : "";
    }
};

void AppendNal(Frame& f, const uint8_t* data, size_t size) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    f.bytes.insert(f.bytes.end(), kStartCode, kStartCode + 4);
    f.nals.emplace_back(f.bytes.size(), size);
    f.bytes.insert(f.bytes.end(), data, data + size);
}

// The i-th NAL unit of a frame, in its bytes.
NalUnit NalAt(const Frame& f, size_t i) {
    return {f.bytes.data() + f.nals[i].first, f.nals[i].second};
}

bool RawVideoSource::ReadUnit(Frame& unit, std::string& error) {
    unit = Frame{};
    bool haveSlice = false;
    std::vector<uint8_t> held;
    for (;;) {
        NalUnit nal{};
        bool got = false;
        if (haveHeld_) {
            haveHeld_ = false;
            held.swap(heldNal_);
            nal = {held.data(), held.size()};
            got = true;
        } else if (!ended_) {
            got = nals_->Next(nal, error);
            if (!got && !error.empty()) return false;
            if (!got) ended_ = true;
        }
        if (!got) return haveSlice ? Order(unit, error) : false;
        if (firstNal_) {
            firstNal_ = false;
            hevc_ = nal.size >= 2 && nal.data[0] == 0x40 && nal.data[1] == 0x01;
        }
        const bool opens = splitter_.Opens(nal);
        if (opens && haveSlice) {
            heldNal_.assign(nal.data, nal.data + nal.size);
            haveHeld_ = true;
            return Order(unit, error);
        }
        AppendNal(unit, nal.data, nal.size);
        payloadBytes_ += nal.size;
        if (IsSlice(nal.type())) haveSlice = true;
        if (!haveSlice && unitsRead_ == 0 && in_.position() > kMaxBytesBeforeKeyFrame) {
            error = in_.name() + ": no H.264 picture in the first " +
                    std::to_string(kMaxBytesBeforeKeyFrame >> 20) + " MiB" + HevcHint();
            return false;
        }
    }
}

// Parameter sets, key-frame marks and the first slice's picture order count.
bool RawVideoSource::Order(Frame& unit, std::string& error) {
    ++unitsRead_;
    std::optional<NalUnit> slice;
    for (size_t i = 0; i < unit.nals.size(); ++i) {
        const NalUnit nal = NalAt(unit, i);
        const uint8_t type = nal.type();
        if (type == kNalSps || type == kNalPps) {
            if (!sets_.Add(nal)) {
                // Left out, as a frame too large for a tag is: the stream
                // goes on with the sets it had.
                Skipped("a malformed parameter set");
                unit.malformed = true;
                return true;
            }
        }
        if (type == kNalIdr) unit.idr = true;
        if (type == kNalSei && HasRecoveryPoint(nal.data, nal.size)) unit.recoveryPoint = true;
        if (IsSlice(type) && !slice) slice = nal;
    }
    const PpsInfo* pps = sets_.pps(ParseSlicePpsId(*slice));
    if (pps == nullptr || sets_.sps(pps->spsId) == nullptr) {
        // Its parameter sets have not come yet: not decodable (before the
        // start), or a broken stream (after it).
        unit.decodable = false;
        if (started_) {
            error = in_.name() + ": access unit " + std::to_string(unitsRead_ - 1) +
                    " refers to a parameter set that the stream has not sent";
            return false;
        }
        return true;
    }
    const auto header = ParseSliceOrder(*slice, sets_);
    if (!header) {
        Skipped("a malformed slice header");
        unit.malformed = true;
        return true;
    }
    unit.first = *header;
    const SpsInfo& sps = *sets_.sps(sets_.pps(header->ppsId)->spsId);
    const PocCounter::Poc poc = counter_.Next(*header, sps);
    unit.poc = poc.value;
    unit.reset = poc.reset;
    return true;
}

bool RawVideoSource::TakeUnit(Frame& unit, std::string& error) {
    if (nextUnit_) {
        unit = std::move(*nextUnit_);
        nextUnit_.reset();
        return true;
    }
    while (ReadUnit(unit, error)) {
        if (!unit.malformed) return true;
    }
    return false;
}

void RawVideoSource::Skipped(const char* what) {
    // A warning at the 1st, 10th, 100th... unit left out: a stream of bad
    // units must not become a line per unit.
    ++malformedUnits_;
    uint64_t power = 1;
    while (power * 10 <= malformedUnits_) power *= 10;
    if (power != malformedUnits_) return;
    warnings.push_back(in_.name() + ": left out access unit " + std::to_string(unitsRead_ - 1) +
                       " (" + what + ")" +
                       (malformedUnits_ > 1
                            ? "; " + std::to_string(malformedUnits_) + " left out so far"
                            : std::string()));
}

bool RawVideoSource::ReadFrame(Frame& frame, std::string& error) {
    if (!TakeUnit(frame, error)) return false;
    if (!frame.fieldPic()) return true;
    Frame second;
    if (!TakeUnit(second, error)) return error.empty();  // a lone field at the end
    const bool pair = second.fieldPic() && !second.idr &&
                      second.first.bottomField != frame.first.bottomField &&
                      second.first.frameNum == frame.first.frameNum;
    if (!pair) {
        nextUnit_ = std::move(second);
        return true;
    }
    // The two fields of one frame go in one tag.
    for (const auto& [offset, size] : second.nals)
        frame.nals.emplace_back(frame.bytes.size() + offset, size);
    frame.bytes.insert(frame.bytes.end(), second.bytes.begin(), second.bytes.end());
    frame.poc = std::min(frame.poc, second.poc);
    frame.recoveryPoint |= second.recoveryPoint;
    return true;
}

bool RawVideoSource::QueueFrame(std::string& error) {
    Frame frame;
    if (!ReadFrame(frame, error)) return false;
    reorder_->Add({frame.poc, frame.reset});
    queue_.push_back(std::move(frame));
    return true;
}

// The first decodable point: an IDR, or a recovery point, with its
// parameter sets; what comes before is left out (a capture that began
// mid-stream).
bool RawVideoSource::FindStart(Frame& frame, std::string& error) {
    const std::string path = in_.name();
    uint64_t skippedFrames = 0;
    for (;;) {
        if (!ReadFrame(frame, error)) {
            if (!error.empty()) return false;
            error = unitsRead_ == 0 ? path + ": no H.264 picture in the stream" + HevcHint()
                                    : path + ": no key frame with its SPS and PPS in the stream";
            return false;
        }
        if (frame.decodable && (frame.idr || frame.recoveryPoint)) break;
        ++skippedFrames;
        if (in_.position() > kMaxBytesBeforeKeyFrame) {
            error = path + ": no key frame in the first " +
                    std::to_string(kMaxBytesBeforeKeyFrame >> 20) + " MiB";
            return false;
        }
    }
    if (nals_->skipped() != 0) {
        warnings.push_back(path + ": skipped " + std::to_string(nals_->skipped()) +
                           " bytes before the first start code");
    }
    if (skippedFrames != 0) {
        warnings.push_back(path + ": skipped " + std::to_string(skippedFrames) +
                           " frames before the first key frame");
    }
    return true;
}

// The decoder's reorder depth: the VUI's, or measured over the first
// frames, which then wait in the queue.
bool RawVideoSource::StartReordering(const SpsInfo& sps, std::string& error) {
    std::optional<uint32_t> depth = sps.maxNumReorderFrames;
    if (!depth) depth = sps.maxDecFrameBuffering;
    std::vector<Frame> ahead;
    if (!depth) {
        std::vector<DecodedPicture> pictures{{queue_.front().poc, true}};
        while (ahead.size() + 1 < kLookaheadFrames) {
            Frame next;
            if (!ReadFrame(next, error)) {
                if (!error.empty()) return false;
                break;
            }
            pictures.push_back({next.poc, next.reset});
            ahead.push_back(std::move(next));
        }
        depth = ReorderDepth(pictures);
    }
    reorder_ = std::make_unique<Reorderer>(*depth);
    reorder_->Add({queue_.front().poc, true});
    for (Frame& f : ahead) {
        reorder_->Add({f.poc, f.reset});
        queue_.push_back(std::move(f));
    }
    return true;
}

bool RawVideoSource::Open(ByteReader&& in, const FrameRate& fps, std::string& error) {
    in_ = std::move(in);
    live_ = !in_.regularFile();
    nals_ = std::make_unique<AnnexBReader>(in_);
    Frame frame;
    if (!FindStart(frame, error)) return false;
    // The sets that the first key frame uses become the stream header's.
    const PpsInfo* pps = sets_.pps(frame.first.ppsId);
    const SpsInfo* sps = sets_.sps(pps->spsId);
    track_.sps = sets_.spsBytes(sps->id);
    track_.pps = sets_.ppsBytes(pps->id);
    track_.width = sps->width;
    track_.height = sps->height;
    bool guessed = false;
    fps_ = ChooseFrameRate(fps, *sps, guessed);
    guessedRate_ = guessed;
    if (guessed) {
        warnings.push_back(in_.name() +
                           ": no frame rate in the stream; muxed at 25 fps (give the "
                           "real one with --fps RATE)");
    }
    frame.reset = true;  // presentation starts here
    started_ = true;
    queue_.push_back(std::move(frame));
    return StartReordering(*sps, error);
}

// Decoding time of the k-th frame: the decoding delay before 0, so that
// the first frame shown is at 0.
PacketSource::Result RawVideoSource::Next(MediaPacket& out, std::string& error) {
    if (dropped_) return Result::End;
    while (!reorder_->Ready()) {
        if (finished_) return Result::End;
        if (!QueueFrame(error)) {
            if (!error.empty()) return Result::Error;
            reorder_->Finish();
            finished_ = true;
        }
    }
    const uint64_t index = reorder_->Take();
    current_ = std::move(queue_.front());
    queue_.pop_front();
    const uint64_t k = given_++;
    out = MediaPacket{};
    out.video = true;
    out.keyFrame = current_.idr || current_.recoveryPoint;
    out.data = current_.bytes.data();
    out.size = current_.bytes.size();
    for (size_t i = 0; i < current_.nals.size(); ++i) {
        const NalUnit nal = NalAt(current_, i);
        if (nal.type() == kNalSps || nal.type() == kNalPps) out.parameterSets.push_back(nal);
    }
    // Both times from frame counts, never a difference of two rounded times:
    // with frame times that are not whole units (30 fps, 30000/1001) that
    // difference can exceed the rounded time of the frame shown then, and
    // presentation would come 1 unit before decoding.
    out.dts = Frames(static_cast<int64_t>(k) - static_cast<int64_t>(reorder_->depth()));
    out.pts = Frames(static_cast<int64_t>(index));
    out.duration = Frames(static_cast<int64_t>(index) + 1) - out.pts;
    return Result::Packet;
}

}  // namespace

std::unique_ptr<PacketSource> OpenRawVideo(ByteReader&& in, const FrameRate& fps,
                                           std::string& error) {
    auto source = std::make_unique<RawVideoSource>();
    if (!source->Open(std::move(in), fps, error)) return nullptr;
    return source;
}

std::unique_ptr<PacketSource> OpenRawVideo(const std::string& path, const FrameRate& fps,
                                           std::string& error) {
    ByteReader in;
    if (!in.Open(path, error)) return nullptr;
    return OpenRawVideo(std::move(in), fps, error);
}

}  // namespace flvtool
