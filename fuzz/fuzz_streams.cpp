// The command's streaming readers on arbitrary bytes, read through a file
// as the command reads its inputs: H.264 Annex B into frames with their
// presentation order, and ADTS/MP3 into frames. Every video packet is Annex
// B with 4-byte start codes and never shown before it is decoded; every
// audio packet is non-empty.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_input.h"
#include "input/frame_rate.h"
#include "input/packet_source.h"
#include "input/raw_input.h"

using namespace flvtool;

namespace {

void Drain(PacketSource& source, bool video) {
    MediaPacket p;
    std::string error;
    int64_t lastDts = INT64_MIN;
    for (int n = 0; n < 100000 && source.Next(p, error) == PacketSource::Result::Packet; ++n) {
        FUZZ_CHECK(p.size > 0);
        if (video) {
            FUZZ_CHECK(p.size >= 5 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 &&
                       p.data[3] == 1);
            FUZZ_CHECK(p.pts >= p.dts);
        }
        FUZZ_CHECK(p.dts > lastDts);
        lastDts = p.dts;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("input", 0);
    if (fd < 0) return 0;
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::string error;
    if (auto video = OpenRawVideo(path, FrameRate{}, error)) {
        Drain(*video, true);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    error.clear();
    if (auto audio = OpenRawAudio(path, error)) {
        Drain(*audio, false);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    close(fd);
    return 0;
}
