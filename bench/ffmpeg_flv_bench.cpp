// The same video frames through FFmpeg's FLV muxer: an "flv" AVFormatContext
// writing into an AVIOContext that discards, packets holding the Annex B NAL
// unit (what a host has in hand), one av_write_frame per frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "bench_support.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

// Claims the whole buffer as written, so the muxer sees neither short writes nor I/O errors and
// the benchmark times only the muxing.
int Discard(void*, uint8_t*, int size) { return size; }
#if LIBAVFORMAT_VERSION_MAJOR >= 61
// From libavformat 61 on, the write callback takes a const buffer. With both overloads declared,
// the one matching avio_alloc_context's parameter type is chosen.
int Discard(void*, const uint8_t*, int size) { return size; }
#endif

class FfmpegFlv {
public:
    FfmpegFlv() {
        if (avformat_alloc_output_context2(&ctx_, nullptr, "flv", nullptr) < 0) {
            throw std::runtime_error("no flv muxer");
        }
        const int ioSize = 1 << 16;
        auto* ioBuffer = static_cast<uint8_t*>(av_malloc(ioSize));
        // The 1 makes the context writable. With no seek callback the output counts as not
        // seekable, so the muxer cannot go back to patch its header.
        ctx_->pb = avio_alloc_context(ioBuffer, ioSize, 1, nullptr, nullptr, Discard, nullptr);
        AVStream* st = avformat_new_stream(ctx_, nullptr);
        // One tick is one millisecond, the unit of FLV timestamps, so Write can pass its ms
        // unscaled.
        st->time_base = {1, 1000};
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->width = 1280;
        par->height = 720;
        // Annex B extradata: the muxer converts it and every packet.
        std::vector<uint8_t> extra = {0, 0, 0, 1};
        extra.insert(extra.end(), flvbench::Sps().begin(), flvbench::Sps().end());
        extra.insert(extra.end(), {0, 0, 0, 1});
        extra.insert(extra.end(), flvbench::Pps().begin(), flvbench::Pps().end());
        // Comes from FFmpeg's allocator because avformat_free_context frees it. The zeroed padding
        // lets parsers read a little past the end.
        par->extradata =
            static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, extra.data(), extra.size());
        par->extradata_size = static_cast<int>(extra.size());
        if (avformat_write_header(ctx_, nullptr) < 0) throw std::runtime_error("write_header");
        pkt_ = av_packet_alloc();
    }
    ~FfmpegFlv() {
        // The trailer still writes through pb, so it goes first. The buffer is freed through pb
        // because avio may have replaced the one allocated above.
        av_write_trailer(ctx_);
        av_packet_free(&pkt_);
        av_freep(&ctx_->pb->buffer);
        avio_context_free(&ctx_->pb);
        avformat_free_context(ctx_);
    }
    // The packet only borrows the frame's memory, so the frame must outlive the call. Times must
    // rise from call to call.
    void Write(std::vector<uint8_t>& frame, int64_t ms) {
        pkt_->data = frame.data();
        pkt_->size = static_cast<int>(frame.size());
        pkt_->stream_index = 0;
        pkt_->pts = pkt_->dts = ms;
        pkt_->flags = 0;
        if (av_write_frame(ctx_, pkt_) < 0) throw std::runtime_error("write_frame");
    }

private:
    AVFormatContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
};

void BM_FfmpegVideo(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> frame = flvbench::SliceFrame(size);
    // The muxer wants padding behind packet data it does not own.
    frame.reserve(size + AV_INPUT_BUFFER_PADDING_SIZE);
    FfmpegFlv mux;
    int64_t ms = 0;
    for (auto _ : state) {
        // 40 ms a frame is 25 frames per second; the first frame is stamped 40.
        mux.Write(frame, ms += 40);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

void RegisterFfmpegBenchmarks(const std::vector<int64_t>& sizes) {
    av_log_set_level(AV_LOG_ERROR);
    for (int64_t s : sizes) benchmark::RegisterBenchmark("ffmpeg/video", BM_FfmpegVideo)->Arg(s);
}
