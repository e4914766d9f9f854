// Field-coded (PAFF) H.264: the two fields of a frame go in one tag. No
// encoder on the build machine writes PAFF (x264 codes interlace as MBAFF),
// so the stream is written here: an SPS with frame_mbs_only_flag 0, a PPS,
// and slice headers of top and bottom fields; the slice data after the
// headers is filler, since only the headers are read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "input/frame_rate.h"
#include "input/packet_source.h"
#include "input/raw_input.h"

using namespace flvtool;

namespace {

class BitWriter {
public:
    void U(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    }
    void Ue(uint32_t v) {
        const uint32_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        U(0, n);
        U(x, n + 1);
    }
    // rbsp_trailing_bits, then the bytes (no 00 00 0x can occur in these
    // short headers followed by filler).
    std::vector<uint8_t> Finish(uint8_t nalHeader, bool filler) {
        U(1, 1);
        while (bits_.size() % 8 != 0) U(0, 1);
        std::vector<uint8_t> out{nalHeader};
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t b = 0;
            for (size_t k = 0; k < 8; ++k) b = static_cast<uint8_t>(b << 1 | bits_[i + k]);
            out.push_back(b);
        }
        if (filler) out.insert(out.end(), {0x88, 0x84, 0x21, 0xA5, 0x5A});
        bits_.clear();
        return out;
    }

private:
    std::vector<int> bits_;
};

std::vector<uint8_t> Sps() {
    BitWriter w;
    w.U(77, 8);   // profile_idc: Main
    w.U(0, 8);    // constraint flags
    w.U(30, 8);   // level_idc
    w.Ue(0);      // seq_parameter_set_id
    w.Ue(0);      // log2_max_frame_num_minus4
    w.Ue(0);      // pic_order_cnt_type
    w.Ue(2);      // log2_max_pic_order_cnt_lsb_minus4
    w.Ue(2);      // max_num_ref_frames
    w.U(0, 1);    // gaps_in_frame_num_value_allowed_flag
    w.Ue(19);     // pic_width_in_mbs_minus1: 320
    w.Ue(7);      // pic_height_in_map_units_minus1: 8 field rows, 256 lines
    w.U(0, 1);    // frame_mbs_only_flag: fields may be coded
    w.U(0, 1);    // mb_adaptive_frame_field_flag
    w.U(1, 1);    // direct_8x8_inference_flag
    w.U(0, 1);    // frame_cropping_flag
    w.U(1, 1);    // vui_parameters_present_flag
    w.U(0, 5);    // aspect ratio, overscan, video signal, chroma loc
    w.U(1, 1);    // timing_info_present_flag
    w.U(1, 32);   // num_units_in_tick
    w.U(50, 32);  // time_scale: 25 frames a second
    w.U(1, 1);    // fixed_frame_rate_flag
    w.U(0, 3);    // no HRD, pic_struct_present_flag
    w.U(0, 1);    // bitstream_restriction_flag
    return w.Finish(0x67, false);
}

std::vector<uint8_t> Pps() {
    BitWriter w;
    w.Ue(0);    // pic_parameter_set_id
    w.Ue(0);    // seq_parameter_set_id
    w.U(0, 1);  // entropy_coding_mode_flag
    w.U(0, 1);  // bottom_field_pic_order_in_frame_present_flag
    w.Ue(0);    // num_slice_groups_minus1
    w.Ue(0);    // num_ref_idx_l0_default_active_minus1
    w.Ue(0);    // num_ref_idx_l1_default_active_minus1
    w.U(0, 1);  // weighted_pred_flag
    w.U(0, 2);  // weighted_bipred_idc
    w.Ue(0);    // pic_init_qp_minus26 (se 0)
    w.Ue(0);    // pic_init_qs_minus26
    w.Ue(0);    // chroma_qp_index_offset
    w.U(1, 1);  // deblocking_filter_control_present_flag
    w.U(0, 1);  // constrained_intra_pred_flag
    w.U(0, 1);  // redundant_pic_cnt_present_flag
    return w.Finish(0x68, false);
}

// One picture's slice: a field (top or bottom) or a whole frame; I for the
// first frame (the top field or the frame an IDR), P after, reference
// pictures unless `reference` is false.
enum class Picture { Top, Bottom, Frame };
std::vector<uint8_t> Slice(uint32_t frameNum, Picture picture, uint32_t pocLsb,
                           bool reference = true) {
    const bool idr = frameNum == 0 && picture != Picture::Bottom;
    const bool intra = frameNum == 0;
    BitWriter w;
    w.Ue(0);                                    // first_mb_in_slice
    w.Ue(intra ? 7 : 5);                        // slice_type: I or P, all slices alike
    w.Ue(0);                                    // pic_parameter_set_id
    w.U(frameNum, 4);                           // frame_num
    w.U(picture == Picture::Frame ? 0 : 1, 1);  // field_pic_flag
    if (picture != Picture::Frame) {
        w.U(picture == Picture::Bottom ? 1 : 0, 1);  // bottom_field_flag
    }
    if (idr) w.Ue(0);  // idr_pic_id
    w.U(pocLsb, 6);    // pic_order_cnt_lsb
    if (!intra) {
        w.U(0, 1);  // num_ref_idx_active_override_flag
        w.U(0, 1);  // ref_pic_list_modification_flag_l0
    }
    if (idr) {
        w.U(0, 2);  // no_output_of_prior_pics_flag, long_term_reference_flag
    } else if (reference) {
        w.U(0, 1);  // adaptive_ref_pic_marking_mode_flag
    }
    w.Ue(0);                                                      // slice_qp_delta (se 0)
    const uint8_t header = idr ? 0x65 : reference ? 0x61 : 0x01;  // nal_ref_idc, nal_unit_type
    return w.Finish(header, true);
}

std::vector<uint8_t> Field(uint32_t frameNum, bool bottom, uint32_t pocLsb) {
    return Slice(frameNum, bottom ? Picture::Bottom : Picture::Top, pocLsb);
}

// Writes an Annex B stream to a temporary file and opens it as the command
// opens raw video.
std::unique_ptr<PacketSource> OpenStream(const std::vector<std::vector<uint8_t>>& nals,
                                         const FrameRate& fps, std::string& error) {
    std::vector<uint8_t> stream;
    for (const auto& nal : nals) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), nal.begin(), nal.end());
    }
    char path[] = "/tmp/flvpack-h264-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    const bool written =
        write(fd, stream.data(), stream.size()) == static_cast<ssize_t>(stream.size());
    close(fd);
    auto source = written ? OpenRawVideo(path, fps, error) : nullptr;
    unlink(path);
    return source;
}

TEST(FieldPairs, TwoFieldsOfAFrameInOneTag) {
    std::vector<std::vector<uint8_t>> nals{Sps(), Pps()};
    for (uint32_t frame = 0; frame < 3; ++frame) {
        nals.push_back(Field(frame, false, 4 * frame));
        nals.push_back(Field(frame, true, 4 * frame + 1));
    }
    std::string error;
    auto source = OpenStream(nals, FrameRate{}, error);
    ASSERT_TRUE(source) << error;
    ASSERT_NE(source->video(), nullptr);
    EXPECT_EQ(source->video()->height, 256u);
    MediaPacket p;
    std::vector<int64_t> dts;
    std::vector<int> slices;
    std::vector<bool> keys;
    while (source->Next(p, error) == PacketSource::Result::Packet) {
        int count = 0;
        for (size_t i = 0; i + 4 < p.size; ++i) {
            if (p.data[i] == 0 && p.data[i + 1] == 0 && p.data[i + 2] == 0 && p.data[i + 3] == 1 &&
                ((p.data[i + 4] & 0x1F) == 1 || (p.data[i + 4] & 0x1F) == 5)) {
                ++count;
            }
        }
        slices.push_back(count);
        dts.push_back(p.dts);
        keys.push_back(p.keyFrame);
        EXPECT_EQ(p.pts, p.dts);  // fields in order: no reordering
    }
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(slices, (std::vector<int>{2, 2, 2}));  // three frames of two fields
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(dts, (std::vector<int64_t>{0, 400000, 800000}));  // 40 ms apart
}

// Frames shown out of decoding order (I P b b, the b pictures not used for
// reference) at rates whose frame times are not whole 100 ns units: a
// picture may be shown as early as `depth` frames after it is decoded, and
// rounding each time on its own must never put presentation 100 ns before
// decoding (FFmpeg: "Invalid timestamps", players: "negative cts").
TEST(ReorderedFrames, ShownNeverBeforeDecodedAtAnyRate) {
    std::vector<std::vector<uint8_t>> nals{Sps(), Pps(), Slice(0, Picture::Frame, 0)};
    for (uint32_t gop = 0; gop < 20; ++gop) {
        const uint32_t p = 6 * gop + 6;  // the P frame shown after its two b frames
        nals.push_back(Slice(gop + 1, Picture::Frame, p % 64));
        nals.push_back(Slice(gop + 2, Picture::Frame, (p - 4) % 64, false));
        nals.push_back(Slice(gop + 2, Picture::Frame, (p - 2) % 64, false));
    }
    for (const FrameRate fps : {FrameRate{30, 1}, FrameRate{30000, 1001}, FrameRate{24000, 1001},
                                FrameRate{60, 1}, FrameRate{25, 1}}) {
        SCOPED_TRACE(std::to_string(fps.num) + "/" + std::to_string(fps.den));
        std::string error;
        auto source = OpenStream(nals, fps, error);
        ASSERT_TRUE(source) << error;
        MediaPacket packet;
        int frames = 0;
        int reordered = 0;
        while (source->Next(packet, error) == PacketSource::Result::Packet) {
            EXPECT_GE(packet.pts, packet.dts) << "frame " << frames;
            reordered += packet.pts != packet.dts;
            ++frames;
        }
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_EQ(frames, 61);
        EXPECT_GT(reordered, 0);
    }
}

}  // namespace
