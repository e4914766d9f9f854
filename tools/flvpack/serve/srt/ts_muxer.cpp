#include "serve/srt/ts_muxer.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <utility>
#include <vector>

#include "output/flv_stream.h"
#include "serve/stream/live_tag.h"

namespace flvtool {
namespace {

constexpr AVRational kMilliseconds{1, 1000};
// How far the PCR runs ahead of the times it announces: a receiver's
// decoder buffer, in microseconds. Small, for the live edge; not zero,
// which players take for an empty buffer.
constexpr int kMuxDelayUs = 200000;

std::string AvError(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return text;
}

bool SetExtradata(AVCodecParameters* par, const std::vector<uint8_t>& config) {
    if (config.empty()) return true;
    par->extradata =
        static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata == nullptr) return false;
    std::memcpy(par->extradata, config.data(), config.size());
    par->extradata_size = static_cast<int>(config.size());
    return true;
}

}  // namespace

bool ReadTsTracks(const uint8_t* header, size_t size, TsTracks& tracks) {
    tracks = TsTracks{};
    if (!ReadHlsTracks(header, size, tracks.tracks) && !tracks.tracks.audioLeftOut) return false;
    tracks.mp3 = tracks.tracks.audioLeftOut;
    if (tracks.mp3) {
        // MP3 has no configuration in FLV: the rate from onMetaData, when
        // the stream gives it (TS needs none: its frames say it).
        StreamHeaderParts parts;
        std::string error;
        double rate = 0, stereo = 1;
        if (SplitStreamHeader(header, size, parts, error) && parts.metadata &&
            MetadataNumber(parts.metadata, "audiosamplerate", rate) && rate > 0 && rate < 400000) {
            tracks.mp3Rate = static_cast<uint32_t>(rate);
        }
        if (parts.metadata && MetadataNumber(parts.metadata, "stereo", stereo) && stereo == 0) {
            tracks.mp3Channels = 1;
        }
    }
    return true;
}

bool TsCarries(const TsTracks& tracks, std::string& why) {
    const auto& video = tracks.tracks.video;
    if (video && video->codec != VideoCodec::H264 && video->codec != VideoCodec::Hevc) {
        why = std::string("MPEG-TS carries H.264 and HEVC video here, not ") +
              CodecName(video->codec);
        return false;
    }
    return true;
}

struct TsMuxer::State {
    AVFormatContext* format = nullptr;
    int video = -1, audio = -1;
    bool headerWritten = false;
    AVPacket* packet = nullptr;
    std::vector<uint8_t> newVideoConfig;  // for the next video frame's filter
    int64_t lastMs = 0;                   // the stream's times unwrapped
    uint32_t lastTag = 0;
    bool haveTime = false;
    int64_t lastDts[2] = {INT64_MIN, INT64_MIN};

    ~State() {
        av_packet_free(&packet);
        if (format != nullptr) {
            if (format->pb != nullptr) {
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
            }
            avformat_free_context(format);
        }
    }
};

TsMuxer::TsMuxer(Write write, bool videoPesLength)
    : write_(std::move(write)),
      videoPesLength_(videoPesLength),
      state_(std::make_unique<State>()) {}

TsMuxer::~TsMuxer() { Close(); }

int TsMuxer::WriteOut(void* self, uint8_t* data, int size) {
    auto* muxer = static_cast<TsMuxer*>(self);
    if (muxer->failed_ || !muxer->write_(data, static_cast<size_t>(size))) {
        muxer->failed_ = true;
        return AVERROR(EPIPE);
    }
    muxer->bytes_ += static_cast<uint64_t>(size);
    return size;
}

bool TsMuxer::Open(const TsTracks& tracks, std::string& error) {
    State& st = *state_;
    const HlsTracks& t = tracks.tracks;
    if (!TsCarries(tracks, error)) return false;
    if (avformat_alloc_output_context2(&st.format, nullptr, "mpegts", nullptr) < 0 ||
        (st.packet = av_packet_alloc()) == nullptr) {
        error = "out of memory";
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kTsPacketsPayload));
    AVIOContext* io = buffer != nullptr ? avio_alloc_context(buffer, kTsPacketsPayload, 1, this,
                                                             nullptr, WriteOut, nullptr)
                                        : nullptr;
    if (io == nullptr) {
        av_free(buffer);
        error = "out of memory";
        return false;
    }
    // Each write one receiver's packet: seven TS packets, never more.
    io->max_packet_size = kTsPacketsPayload;
    st.format->pb = io;
    st.format->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
    st.format->flush_packets = 1;  // each frame out as it is written
    st.format->max_delay = kMuxDelayUs;
    if (t.video) {
        AVStream* s = avformat_new_stream(st.format, nullptr);
        if (s == nullptr || !SetExtradata(s->codecpar, t.video->config)) {
            error = "out of memory";
            return false;
        }
        s->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        s->codecpar->codec_id =
            t.video->codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        s->codecpar->width = static_cast<int>(t.video->width);
        s->codecpar->height = static_cast<int>(t.video->height);
        s->time_base = kMilliseconds;
        st.video = s->index;
    }
    if (t.audio || tracks.mp3) {
        AVStream* s = avformat_new_stream(st.format, nullptr);
        if (s == nullptr || (t.audio && !SetExtradata(s->codecpar, t.audio->config))) {
            error = "out of memory";
            return false;
        }
        AVCodecParameters* par = s->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        if (tracks.mp3) {
            par->codec_id = AV_CODEC_ID_MP3;
            par->sample_rate = static_cast<int>(tracks.mp3Rate);
            av_channel_layout_default(&par->ch_layout, tracks.mp3Channels);
        } else {
            par->codec_id =
                t.audio->codec == AudioFormat::Opus ? AV_CODEC_ID_OPUS : AV_CODEC_ID_AAC;
            par->sample_rate = static_cast<int>(t.audio->sampleRate);
            av_channel_layout_default(&par->ch_layout, t.audio->channels);
        }
        s->time_base = kMilliseconds;
        st.audio = s->index;
    }
    if (st.video < 0 && st.audio < 0) {
        error = "the stream has neither video nor audio MPEG-TS carries";
        return false;
    }
    AVDictionary* options = nullptr;
    // Audio frames go out one by one, as video frames do, rather than
    // gathered into PES packets of about 3 KB (a tenth of a second and more
    // of delay at the rates of speech).
    av_dict_set(&options, "pes_payload_size", "0", 0);
    av_dict_set(&options, "omit_video_pes_length", videoPesLength_ ? "0" : "1", 0);
    const int rc = avformat_write_header(st.format, &options);
    av_dict_free(&options);
    if (rc < 0) {
        error = "MPEG-TS: " + AvError(rc);
        return false;
    }
    st.headerWritten = true;
    return true;
}

void TsMuxer::NewConfig(const TsTracks& tracks) {
    if (tracks.tracks.video) state_->newVideoConfig = tracks.tracks.video->config;
}

bool TsMuxer::Frame(const FlvSample& sample, uint32_t ms, std::string& error) {
    State& st = *state_;
    if (!st.headerWritten || failed_) {
        error = "the receiver is gone";
        return false;
    }
    const int index = sample.video ? st.video : st.audio;
    if (index < 0) return true;  // a track the program does not have
    // The stream's 32-bit milliseconds on 64 bits: TS's 33-bit clock at
    // 90 kHz wraps sooner, and the muxer writes it modulo.
    if (!st.haveTime) {
        st.lastMs = ms;
        st.haveTime = true;
    } else {
        st.lastMs += MsBetween(ms, st.lastTag);
    }
    st.lastTag = ms;
    AVPacket* p = st.packet;
    if (av_new_packet(p, static_cast<int>(sample.size)) < 0) {
        error = "out of memory";
        return false;
    }
    std::memcpy(p->data, sample.data, sample.size);
    p->stream_index = index;
    // Decoding times strictly increase per track in MPEG-TS: a frame that
    // would repeat or go back (a source's jitter) is moved one millisecond
    // past the one before it.
    int64_t& last = st.lastDts[sample.video ? 0 : 1];
    int64_t dts = st.lastMs;
    if (last != INT64_MIN && dts <= last) dts = last + 1;
    last = dts;
    p->dts = dts;
    p->pts = dts + (sample.compositionMs > 0 ? sample.compositionMs : 0);
    p->flags = sample.keyFrame ? AV_PKT_FLAG_KEY : 0;
    if (sample.video && !st.newVideoConfig.empty()) {
        uint8_t* side =
            av_packet_new_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, st.newVideoConfig.size());
        if (side != nullptr) std::memcpy(side, st.newVideoConfig.data(), st.newVideoConfig.size());
        st.newVideoConfig.clear();
    }
    av_packet_rescale_ts(p, kMilliseconds, st.format->streams[index]->time_base);
    const int rc = av_write_frame(st.format, p);
    av_packet_unref(p);
    if (rc < 0) {
        error = failed_ ? "the receiver is gone" : "MPEG-TS: " + AvError(rc);
        return false;
    }
    return true;
}

void TsMuxer::Close() {
    State& st = *state_;
    if (st.headerWritten) {
        st.headerWritten = false;
        // Also once the receiver is gone: the trailer frees the muxer's own.
        av_write_trailer(st.format);
    }
}

}  // namespace flvtool
