#include "input/av_input.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "input/audio.h"
#include "input/h264.h"
#include "input/host_clock.h"
#include "input/open_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace flvtool {
namespace {

const std::atomic<int>* g_interrupt = nullptr;

int InterruptCallback(void*) { return g_interrupt != nullptr && *g_interrupt != 0 ? 1 : 0; }

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

constexpr AVRational kHostTimeBase = {1, static_cast<int>(kUnitsPerSecond)};

// A packet waiting in its track's queue, with its times in host units.
// Matroska stores presentation times only: libavformat derives decoding
// times from them once it has seen enough frames, so the first few come
// without one (dtsKnown false) and get it from the packets after them.
struct Queued {
    AVPacket* packet;
    int64_t dts, pts, duration;
    bool dtsKnown;
    uint64_t order;  // read as the order-th packet
};

// Packets held per track before they are given out in time order: at most
// this many seconds of one track while the other has none (a live source
// whose audio stopped must not hold the video back for ever).
constexpr int64_t kMaxQueueSpan = 5 * kHostTimeBase.den;
constexpr size_t kMaxQueuePackets = 2000;
// Tracks whose next packets are further apart than this in time are not on
// one clock any more (a discontinuity, files joined end to end): they come
// out in the order they were read, not by their times, which would give
// out one whole side of the jump first.
constexpr int64_t kApartOnTwoClocks = 10 * kHostTimeBase.den;

}  // namespace

struct AvInput::State {
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;  // ours, reading `reader`, when not opened by URL
    ByteReader reader;
    std::function<int(uint8_t*, int)> read;  // or this (a socket of SRT's)
    AVPacket* current = nullptr;             // the packet given out last
    std::deque<Queued> queue[2];             // 0 video, 1 audio
    ~State() {
        av_packet_free(&current);
        for (auto& q : queue) {
            for (Queued& e : q) av_packet_free(&e.packet);
        }
        avformat_close_input(&format);
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};

namespace {

int ReadFromReader(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<ByteReader*>(opaque);
    const size_t n = in->Want(1);
    if (n == 0) return in->failed() ? AVERROR(EIO) : AVERROR_EOF;
    const size_t take = std::min(n, static_cast<size_t>(size));
    std::memcpy(buf, in->data(), take);
    in->Consume(take);
    return static_cast<int>(take);
}

int ReadFromFunction(void* opaque, uint8_t* buf, int size) {
    const int n = (*static_cast<std::function<int(uint8_t*, int)>*>(opaque))(buf, size);
    return n > 0 ? n : n == 0 ? AVERROR_EOF : AVERROR(EIO);
}

}  // namespace

AvInput::AvInput(const std::string& url) : url_(url), state_(new State) {}

AvInput::~AvInput() = default;

void AvInput::SetInterruptFlag(const std::atomic<int>* flag) { g_interrupt = flag; }

std::unique_ptr<AvInput> AvInput::Open(const std::string& url, const AvInputOptions& options,
                                       std::string& error) {
    std::unique_ptr<AvInput> input(new AvInput(url));
    if (!input->Probe(options, error)) return nullptr;
    return input;
}

// libavformat reading through `read` (with `opaque`), in 64 KiB blocks;
// false when out of memory.
bool AvInput::ReadThrough(void* opaque, int (*read)(void*, uint8_t*, int), std::string& error) {
    const int size = 1 << 16;
    auto* buffer = static_cast<uint8_t*>(av_malloc(size));
    State& st = *state_;
    st.io = buffer != nullptr ? avio_alloc_context(buffer, size, 0, opaque, read, nullptr, nullptr)
                              : nullptr;
    if (st.io == nullptr) {
        av_free(buffer);
        error = url_ + ": out of memory";
        return false;
    }
    return true;
}

std::unique_ptr<AvInput> AvInput::Open(ByteReader&& in, const AvInputOptions& options,
                                       std::string& error) {
    std::unique_ptr<AvInput> input(new AvInput(in.name()));
    State& st = *input->state_;
    st.reader = std::move(in);
    if (!input->ReadThrough(&st.reader, ReadFromReader, error)) return nullptr;
    input->live_ = !st.reader.regularFile();
    if (!input->Probe(options, error)) return nullptr;
    return input;
}

std::unique_ptr<AvInput> AvInput::Open(const std::string& name,
                                       std::function<int(uint8_t*, int)> read,
                                       const AvInputOptions& options, std::string& error) {
    std::unique_ptr<AvInput> input(new AvInput(name));
    State& st = *input->state_;
    st.read = std::move(read);
    if (!input->ReadThrough(&st.read, ReadFromFunction, error)) return nullptr;
    input->live_ = true;
    if (!input->Probe(options, error)) return nullptr;
    return input;
}

bool AvInput::Probe(const AvInputOptions& options, std::string& error) {
    // A live source joined mid-stream makes the decoders that probe it
    // complain about the frames before the first parameter sets.
    av_log_set_level(options.quiet ? AV_LOG_FATAL : AV_LOG_ERROR);
    state_->format = avformat_alloc_context();
    if (state_->format == nullptr) {
        error = url_ + ": out of memory";
        return false;
    }
    state_->format->interrupt_callback.callback = InterruptCallback;
    if (state_->io != nullptr) {
        state_->format->pb = state_->io;
        state_->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    AVDictionary* open = nullptr;
    if (options.readTimeoutUs > 0 && state_->io == nullptr) {
        const std::string us = std::to_string(options.readTimeoutUs);
        // "timeout" is each protocol's own read timeout: UDP's wait for a
        // datagram, the socket timeout of TCP, SRT and RTSP. Not RTMP's:
        // there it is how long to wait for a publisher, and it makes the
        // client a listener on the URL's port; its reads get the I/O
        // layer's "rw_timeout" instead.
        const bool rtmp = url_.compare(0, 4, "rtmp") == 0;
        av_dict_set(&open, rtmp ? "rw_timeout" : "timeout", us.c_str(), 0);
    }
    int rc = avformat_open_input(&state_->format, state_->io != nullptr ? nullptr : url_.c_str(),
                                 nullptr, &open);
    av_dict_free(&open);
    if (rc < 0) {
        error = "cannot open " + url_ + ": " + AvError(rc);
        return false;
    }
    // The decoders that probe the streams on one thread each: by default
    // each takes a thread per core, with a frame's buffers each, for the
    // few frames it decodes; a server with many callers keeps that memory.
    std::vector<AVDictionary*> probing(state_->format->nb_streams, nullptr);
    for (AVDictionary*& d : probing) av_dict_set(&d, "threads", "1", 0);
    rc = avformat_find_stream_info(state_->format, probing.empty() ? nullptr : probing.data());
    for (AVDictionary*& d : probing) av_dict_free(&d);
    if (rc < 0) {
        error = url_ + ": cannot read its streams: " + AvError(rc);
        return false;
    }
    live_ = live_ || IsLiveUrl(url_);
    arrivalOrder_ = options.arrivalOrder && live_;
    if (options.video && !ChooseVideo(error)) return false;
    if (options.audio && !ChooseAudio(error)) return false;
    if (videoStream_ < 0 && audioStream_ < 0) {
        error = url_ + ": no video or audio to mux";
        return false;
    }
    return true;
}

bool AvInput::ChooseVideo(std::string& error) {
    AVFormatContext* f = state_->format;
    const int index = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return true;
    const AVCodecParameters* par = f->streams[index]->codecpar;
    if (par->codec_id == AV_CODEC_ID_HEVC || par->codec_id == AV_CODEC_ID_AV1 ||
        par->codec_id == AV_CODEC_ID_VP9) {
        if (!ChooseEnhancedVideo(par, error)) return false;
        videoStream_ = index;
        return true;
    }
    if (par->codec_id != AV_CODEC_ID_H264) {
        error = url_ + ": the video is " + avcodec_get_name(par->codec_id) +
                "; flvpack carries H.264, HEVC, AV1 and VP9: re-encode it (ffmpeg -i IN -c:v "
                "libx264 -c:a copy OUT.mp4) or leave it out with -vn";
        return false;
    }
    const uint8_t* x = par->extradata;
    const size_t n = par->extradata != nullptr ? static_cast<size_t>(par->extradata_size) : 0;
    if (n >= 7 && x[0] == 1) {
        // AVCDecoderConfigurationRecord: version, profile, compatibility,
        // level, 6 bits reserved + lengthSizeMinusOne, 3 bits reserved +
        // numOfSequenceParameterSets, then the sets behind 16-bit lengths.
        lengthSize_ = (x[4] & 3) + 1;
        size_t pos = 5;
        for (int list = 0; list < 2; ++list) {
            if (pos >= n) break;
            const unsigned count = list == 0 ? x[pos] & 0x1F : x[pos];
            ++pos;
            for (unsigned i = 0; i < count && pos + 2 <= n; ++i) {
                const size_t length = size_t{x[pos]} << 8 | x[pos + 1];
                pos += 2;
                if (pos + length > n) break;
                std::vector<uint8_t>& into = list == 0 ? video_.sps : video_.pps;
                if (into.empty()) into.assign(x + pos, x + pos + length);
                pos += length;
            }
        }
    } else if (n > 0) {
        std::vector<NalUnit> nals;
        if (SplitAnnexB(x, n, nals)) {
            for (const NalUnit& nal : nals) {
                std::vector<uint8_t>* into = nal.type() == kNalSps   ? &video_.sps
                                             : nal.type() == kNalPps ? &video_.pps
                                                                     : nullptr;
                if (into != nullptr && into->empty()) into->assign(nal.data, nal.data + nal.size);
            }
        }
    }
    if (video_.sps.empty() || video_.pps.empty()) {
        error = url_ + ": the H.264 stream has no SPS and PPS in its header";
        return false;
    }
    const auto info = ParseSps(video_.sps.data(), video_.sps.size());
    video_.width = info ? info->width : static_cast<uint32_t>(par->width);
    video_.height = info ? info->height : static_cast<uint32_t>(par->height);
    video_.bitsPerSecond = static_cast<double>(par->bit_rate > 0 ? par->bit_rate : 0);
    videoStream_ = index;
    return true;
}

// HEVC, AV1 and VP9 go into FLV as they come, behind their configuration
// record: the container's own (hvcC, av1C from MP4 and Matroska), or, for
// VP9, one made from the container's fields. HEVC and AV1 without one
// (MPEG-TS, raw streams) are not carried.
bool AvInput::ChooseEnhancedVideo(const AVCodecParameters* par, std::string& error) {
    const uint8_t* x = par->extradata;
    const size_t n = par->extradata != nullptr ? static_cast<size_t>(par->extradata_size) : 0;
    video_ = VideoTrack{};
    video_.codec = par->codec_id == AV_CODEC_ID_HEVC  ? VideoCodec::Hevc
                   : par->codec_id == AV_CODEC_ID_AV1 ? VideoCodec::Av1
                                                      : VideoCodec::Vp9;
    if (video_.codec == VideoCodec::Vp9) {
        Vp9Fields fields;
        const AVPixFmtDescriptor* pixels =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
        fields.profile =
            static_cast<uint8_t>(par->profile >= 0 && par->profile <= 3 ? par->profile : 0);
        fields.level = par->level > 0 && par->level < 256
                           ? static_cast<uint8_t>(par->level)
                           : Vp9LevelFor(static_cast<uint32_t>(par->width),
                                         static_cast<uint32_t>(par->height));
        if (pixels != nullptr) {
            fields.bitDepth = static_cast<uint8_t>(pixels->comp[0].depth);
            fields.chromaSubsampling = pixels->log2_chroma_w == 0                  ? 3
                                       : pixels->log2_chroma_h == 0                ? 2
                                       : par->chroma_location == AVCHROMA_LOC_LEFT ? 0
                                                                                   : 1;
        }
        fields.fullRange = par->color_range == AVCOL_RANGE_JPEG;
        fields.primaries = static_cast<uint8_t>(par->color_primaries);
        fields.transfer = static_cast<uint8_t>(par->color_trc);
        fields.matrix = static_cast<uint8_t>(par->color_space);
        video_.config = Vp9Record(fields);
    } else {
        VideoConfigInfo info;
        if (n > 0 && ReadVideoConfig(video_.codec, x, n, info)) {
            video_.config.assign(x, x + n);
        } else if (video_.codec == VideoCodec::Hevc && n > 0) {
            // HEVC in Annex B (MPEG-TS, a raw stream): the record is made
            // from the parameter sets, and each frame's NAL units get
            // 4-byte lengths.
            std::vector<NalUnit> nals;
            std::vector<uint8_t> sets[3];  // VPS, SPS, PPS
            if (SplitAnnexB(x, n, nals)) {
                for (const NalUnit& nal : nals) {
                    const unsigned type = HevcNalType(nal.data);
                    if (type >= kHevcNalVps && type <= kHevcNalPps &&
                        sets[type - kHevcNalVps].empty()) {
                        sets[type - kHevcNalVps].assign(nal.data, nal.data + nal.size);
                    }
                }
            }
            video_.config = HevcRecord(sets[0], sets[1], sets[2]);
            hevcAnnexB_ = true;
        }
        if (video_.config.empty()) {
            error = url_ + ": the " + CodecName(video_.codec) +
                    " stream has no configuration record (as in MPEG-TS or a raw stream): " +
                    "remux it to Matroska or MP4 first (ffmpeg -i IN -c copy OUT.mkv)";
            return false;
        }
    }
    video_.width = static_cast<uint32_t>(par->width);
    video_.height = static_cast<uint32_t>(par->height);
    video_.bitsPerSecond = static_cast<double>(par->bit_rate > 0 ? par->bit_rate : 0);
    enhancedVideo_ = true;
    return true;
}

bool AvInput::ChooseAudio(std::string& error) {
    AVFormatContext* f = state_->format;
    const int index = av_find_best_stream(f, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return true;
    const AVCodecParameters* par = f->streams[index]->codecpar;
    const int channels = par->ch_layout.nb_channels;
    if (par->codec_id == AV_CODEC_ID_AAC) {
        audio_.flags = kFlvAacFlags;
        if (par->extradata != nullptr && par->extradata_size >= 2) {
            // The AudioSpecificConfig, whatever profile it names.
            audio_.sequenceHeader = {kFlvAacFlags, 0x00};
            audio_.sequenceHeader.insert(audio_.sequenceHeader.end(), par->extradata,
                                         par->extradata + par->extradata_size);
        } else {
            // MPEG-TS carries AAC in ADTS: the configuration is in every
            // frame header, and the one the stream starts with is built
            // from what the probe found.
            static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
            uint32_t rateIndex = 13;
            for (uint32_t i = 0; i < 13; ++i) {
                if (kRates[i] == par->sample_rate) rateIndex = i;
            }
            if (rateIndex == 13 || channels < 1 || channels > 7) {
                error = url_ + ": AAC at " + std::to_string(par->sample_rate) + " Hz with " +
                        std::to_string(channels) + " channels has no ADTS configuration";
                return false;
            }
            AdtsHeader h{};
            h.profile = par->profile >= 0 && par->profile < 4 ? uint32_t(par->profile) : 1;
            h.rateIndex = rateIndex;
            h.channels = static_cast<uint32_t>(channels);
            audio_.sequenceHeader = AacSequenceHeader(h);
        }
    } else if (par->codec_id == AV_CODEC_ID_MP3) {
        audio_.flags =
            Mp3FlvFlags(static_cast<uint32_t>(par->sample_rate), static_cast<uint32_t>(channels));
    } else if (par->codec_id == AV_CODEC_ID_OPUS) {
        // Matroska's CodecPrivate is the OpusHead; MP4's dOps comes out of
        // libavformat as one too.
        audio_.codec = AudioFormat::Opus;
        OpusConfig opus;
        if (par->extradata != nullptr &&
            ReadOpusHead(par->extradata, static_cast<size_t>(par->extradata_size), opus)) {
            audio_.config.assign(par->extradata, par->extradata + par->extradata_size);
        } else if (channels >= 1 && channels <= 2) {
            audio_.config = OpusHeadFor(static_cast<uint8_t>(channels),
                                        static_cast<uint16_t>(par->initial_padding),
                                        static_cast<uint32_t>(par->sample_rate));
        } else {
            error = url_ + ": Opus with " + std::to_string(channels) +
                    " channels and no OpusHead to say how they map";
            return false;
        }
    } else {
        error = url_ + ": the audio is " + std::string(avcodec_get_name(par->codec_id)) +
                "; flvpack carries AAC, MP3 and Opus: re-encode it (ffmpeg -i IN -c:v copy -c:a "
                "aac OUT.mp4) or leave it out with -an";
        return false;
    }
    audioStream_ = index;
    return true;
}

bool AvInput::ReadOne(std::string& error) {
    AVFormatContext* f = state_->format;
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) {
        error = url_ + ": out of memory";
        return false;
    }
    for (;;) {
        const int rc = av_read_frame(f, pkt);
        if (rc == AVERROR_EOF || rc == AVERROR_EXIT || (rc < 0 && live_)) {
            // The end; for a live source also a read that fails: the
            // recording ends there.
            av_packet_free(&pkt);
            ended_ = true;
            return true;
        }
        if (rc < 0) {
            av_packet_free(&pkt);
            error = url_ + ": read failed: " + AvError(rc);
            return false;
        }
        const bool video = pkt->stream_index == videoStream_;
        if ((!video && pkt->stream_index != audioStream_) || pkt->size <= 0) {
            av_packet_unref(pkt);
            continue;
        }
        const int track = video ? 0 : 1;
        const AVStream* st = f->streams[pkt->stream_index];
        const AVRational tb = st->time_base;
        int64_t duration = pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, kHostTimeBase) : 0;
        if (duration == 0 && video && st->avg_frame_rate.num > 0) {
            duration = av_rescale_q(1, av_inv_q(st->avg_frame_rate), kHostTimeBase);
        }
        const bool dtsKnown = pkt->dts != AV_NOPTS_VALUE || !video;
        if (duration == 0 && !video) {
            const AVCodecParameters* par = st->codecpar;
            if (par->frame_size > 0 && par->sample_rate > 0) {
                duration =
                    av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, kHostTimeBase);
            }
        }
        int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        dts = dts == AV_NOPTS_VALUE ? lastDts_[track] : av_rescale_q(dts, tb, kHostTimeBase);
        const int64_t pts =
            pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, tb, kHostTimeBase) : dts;
        lastDts_[track] = dts + duration;
        state_->queue[track].push_back({pkt, dts, pts, duration, dtsKnown, read_++});
        return true;
    }
}

namespace {

// Fills in missing decoding times at the front of a video queue from the
// first packet that has one, a frame duration apart; false while no packet
// in the queue has one yet.
bool SettleDecodingTimes(std::deque<Queued>& q, bool force) {
    if (q.empty() || q.front().dtsKnown) return true;
    size_t known = 0;
    while (known < q.size() && !q[known].dtsKnown) ++known;
    if (known == q.size()) {
        if (!force) return false;
        // None known at all: presentation times in order, the best guess.
        for (Queued& e : q) e.dtsKnown = true;
        return true;
    }
    for (size_t i = known; i-- > 0;) {
        q[i].dts = q[i + 1].dts - (q[i].duration > 0 ? q[i].duration : q[i + 1].duration);
        q[i].dtsKnown = true;
    }
    return true;
}

}  // namespace

// A live source's packets go on as they were read, each track in its own
// order: neither waits for the other (a video frame held for the next
// audio frame is delay), and across a discontinuity (an encoder that
// restarted) both tracks cross it together rather than one whole side of
// it first. -1: read on.
int AvInput::LiveTrack(const bool have[2]) const {
    const auto& queues = state_->queue;
    if (have[0] && have[1]) return queues[0].front().order < queues[1].front().order ? 0 : 1;
    return have[0] ? 0 : have[1] ? 1 : -1;
}

// A file's packets interleaved by time: given out when every chosen track
// has a packet waiting (then the earliest is known), at the end, or when
// one track waits too long. -1: read on.
int AvInput::FileTrack(const bool have[2], const bool want[2]) const {
    const auto& queues = state_->queue;
    bool ready = (have[0] || have[1]) && (have[0] || !want[0]) && (have[1] || !want[1]);
    for (int t = 0; t < 2 && !ready; ++t) {
        ready = have[t] && (queues[t].size() > kMaxQueuePackets ||
                            queues[t].back().dts - queues[t].front().dts > kMaxQueueSpan);
    }
    if (!ready && !ended_) return -1;
    if (!(have[0] && have[1])) return have[0] ? 0 : 1;
    const Queued& v = queues[0].front();
    const Queued& a = queues[1].front();
    const bool apart = v.dts - a.dts > kApartOnTwoClocks || a.dts - v.dts > kApartOnTwoClocks;
    return (apart ? v.order < a.order : v.dts <= a.dts) ? 0 : 1;
}

PacketSource::Result AvInput::Next(MediaPacket& out, std::string& error) {
    auto& queues = state_->queue;
    const bool want[2] = {videoStream_ >= 0, audioStream_ >= 0};
    for (;;) {
        const bool force = ended_ || queues[0].size() > kMaxQueuePackets;
        const bool settled = SettleDecodingTimes(queues[0], force);
        // Until each track has begun, by time as from a file: the first
        // packets set where the tracks stand against each other, and a
        // track must not begin before the other's first time.
        const bool arrival = arrivalOrder_ && (begun_[0] || !want[0]) && (begun_[1] || !want[1]);
        if (!settled && !arrival) {
            if (!ReadOne(error)) return Result::Error;
            continue;
        }
        // (Video whose decoding times are not known yet waits; audio, in
        // arrival order, need not.)
        const bool have[2] = {settled && !queues[0].empty(), !queues[1].empty()};
        if (ended_ && !have[0] && !have[1]) return Result::End;
        const int track = arrival ? LiveTrack(have) : FileTrack(have, want);
        if (track < 0) {
            if (!ReadOne(error)) return Result::Error;
            continue;
        }
        begun_[track] = true;
        Queued next = queues[track].front();
        queues[track].pop_front();
        av_packet_free(&state_->current);
        state_->current = next.packet;
        AVPacket* pkt = next.packet;
        if (av_packet_make_writable(pkt) < 0) {
            error = url_ + ": out of memory";
            return Result::Error;
        }
        out = MediaPacket{};
        out.video = track == 0;
        out.keyFrame = out.video && (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        out.data = pkt->data;
        out.size = static_cast<size_t>(pkt->size);
        out.dts = next.dts;
        out.pts = out.video ? std::max(next.pts, next.dts) : next.dts;
        out.duration = next.duration;
        // HEVC, AV1, VP9 and Opus go as the container has them.
        const bool asItIs = out.video ? enhancedVideo_ : audio_.codec == AudioFormat::Opus;
        if (!asItIs && (out.video ? !ToAnnexB(out, error) : !ToRawAudio(out, error))) {
            return Result::Error;
        }
        if (out.video && hevcAnnexB_ && !ToLengths(out, error)) return Result::Error;
        if (out.size != 0) return Result::Packet;
    }
}

bool AvInput::ToAnnexB(MediaPacket& out, std::string& error) {
    return lengthSize_ == 4 ? StartCodesInPlace(out, error) : Rebuild(out, error);
}

// 4-byte lengths (MP4, MKV) become 4-byte start codes where they stand:
// the packet's own buffer is the frame the library packs.
bool AvInput::StartCodesInPlace(MediaPacket& out, std::string& error) {
    uint8_t* p = out.data;
    const size_t n = out.size;
    for (size_t pos = 0; pos < n;) {
        if (n - pos < 4) {
            error = url_ + ": malformed H.264 packet (a NAL length is cut off)";
            return false;
        }
        const size_t length =
            size_t{p[pos]} << 24 | size_t{p[pos + 1]} << 16 | size_t{p[pos + 2]} << 8 | p[pos + 3];
        if (length > n - pos - 4) {
            error = url_ + ": malformed H.264 packet (a NAL unit runs past its end)";
            return false;
        }
        p[pos] = p[pos + 1] = p[pos + 2] = 0;
        p[pos + 3] = 1;
        const NalUnit nal{p + pos + 4, length};
        if (length > 0 && (nal.type() == kNalSps || nal.type() == kNalPps)) {
            out.parameterSets.push_back(nal);
        }
        pos += 4 + length;
    }
    return true;
}

// Shorter lengths, or Annex B with 3-byte start codes (MPEG-TS): rebuilt
// once, with 4-byte start codes.
bool AvInput::Rebuild(MediaPacket& out, std::string& error) {
    const uint8_t* p = out.data;
    const size_t n = out.size;
    rebuilt_.clear();
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::vector<std::pair<size_t, size_t>> sets;  // parameter sets in rebuilt_: offset, size
    auto append = [&](const uint8_t* nal, size_t size) {
        rebuilt_.insert(rebuilt_.end(), kStartCode, kStartCode + 4);
        if (size > 0 && ((nal[0] & 0x1F) == kNalSps || (nal[0] & 0x1F) == kNalPps)) {
            sets.emplace_back(rebuilt_.size(), size);
        }
        rebuilt_.insert(rebuilt_.end(), nal, nal + size);
    };
    if (lengthSize_ != 0) {
        const auto ls = static_cast<size_t>(lengthSize_);
        for (size_t pos = 0; pos < n;) {
            if (n - pos < ls) {
                error = url_ + ": malformed H.264 packet (a NAL length is cut off)";
                return false;
            }
            size_t length = 0;
            for (size_t i = 0; i < ls; ++i) length = length << 8 | p[pos + i];
            if (length > n - pos - ls) {
                error = url_ + ": malformed H.264 packet (a NAL unit runs past its end)";
                return false;
            }
            append(p + pos + ls, length);
            pos += ls + length;
        }
    } else {
        std::vector<NalUnit> nals;
        if (!SplitAnnexB(p, n, nals)) {
            error = url_ + ": malformed H.264 packet (no start code)";
            return false;
        }
        for (const NalUnit& nal : nals) append(nal.data, nal.size);
    }
    out.data = rebuilt_.data();
    out.size = rebuilt_.size();
    for (const auto& [offset, size] : sets)
        out.parameterSets.push_back({rebuilt_.data() + offset, size});
    return true;
}

// HEVC in Annex B: each NAL unit behind a 4-byte length, as the record
// made for it says (once, into the rebuilt buffer).
bool AvInput::ToLengths(MediaPacket& out, std::string& error) {
    std::vector<NalUnit> nals;
    if (!SplitAnnexB(out.data, out.size, nals)) {
        error = url_ + ": malformed HEVC packet (no start code)";
        return false;
    }
    rebuilt_.clear();
    for (const NalUnit& nal : nals) {
        const auto n = static_cast<uint32_t>(nal.size);
        rebuilt_.insert(rebuilt_.end(),
                        {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        rebuilt_.insert(rebuilt_.end(), nal.data, nal.data + nal.size);
    }
    out.data = rebuilt_.data();
    out.size = rebuilt_.size();
    return true;
}

bool AvInput::ToRawAudio(MediaPacket& out, std::string& error) {
    if (audio_.flags != kFlvAacFlags || out.size < 2 || out.data[0] != 0xFF ||
        (out.data[1] & 0xF6) != 0xF0) {
        return true;
    }
    AdtsHeader h{};
    if (!ReadAdtsHeader(out.data, out.size, 0, h, error)) {
        error = url_ + ": " + error;
        return false;
    }
    out.data += h.headerSize;
    out.size = h.frameLength - h.headerSize;
    return true;
}

}  // namespace flvtool
