// What a publisher sends as FLV tag bodies, on arbitrary bytes: AVC
// configuration records, NAL units behind lengths of 1 to 4 bytes, frames
// in Annex B already, AAC and MP3, and enhanced RTMP's HEVC, AV1, VP9 and
// Opus (their records and frames). No crash; every H.264 frame handed over
// is Annex B with a 4-byte start code first, within its buffer, its
// parameter sets inside it; every other frame lies inside the body it came
// in.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "rtmp/published_media.h"

using namespace flvtool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    flvfuzz::Input in(data, size);
    PublishedMedia media;
    uint32_t timestamp = 0;
    // Messages: a type bit, a time step, a length, the body.
    for (int i = 0; i < 64 && !in.empty(); ++i) {
        const uint8_t flags = in.Get<uint8_t>();
        const uint8_t type = (flags & 1) != 0 ? 9 : 8;
        timestamp += in.Below(200);
        std::vector<uint8_t> body = in.Bytes(in.Below(2048));
        // Keep the body's own storage in view: a frame must point into it
        // (or into the media's own rebuilt copy), never past either.
        MediaPacket packet;
        PublishedMedia::Taken taken = PublishedMedia::Taken::Nothing;
        std::string error;
        if (!media.Take(type, timestamp, body, packet, taken, error)) {
            FUZZ_CHECK(!error.empty());
            break;
        }
        if (taken != PublishedMedia::Taken::Frame) continue;
        const bool asItCame =
            packet.video ? media.video() != nullptr && media.video()->codec != VideoCodec::H264
                         : true;
        if (asItCame) {
            FUZZ_CHECK(packet.size > 0 && packet.data >= body.data() &&
                       packet.data + packet.size <= body.data() + body.size());
            continue;
        }
        FUZZ_CHECK(packet.data != nullptr && packet.size >= 4);
        FUZZ_CHECK(packet.data[0] == 0 && packet.data[1] == 0 && packet.data[2] == 0 &&
                   packet.data[3] == 1);
        for (const NalUnit& nal : packet.parameterSets) {
            FUZZ_CHECK(nal.data >= packet.data && nal.data + nal.size <= packet.data + packet.size);
        }
        // Every byte of the frame can be read (ASan checks the range).
        volatile uint8_t sum = 0;
        for (size_t k = 0; k < packet.size; ++k) sum = static_cast<uint8_t>(sum + packet.data[k]);
    }
    return 0;
}
