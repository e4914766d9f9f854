#include "input/annexb_reader.h"

#include <cstring>

namespace flvtool {
namespace {

constexpr size_t kWindow = size_t{1} << 16;

// The first 00 00 01 in [from, size) of p, or size.
size_t FindStartCode(const uint8_t* p, size_t from, size_t size) {
    size_t i = from;
    while (i + 3 <= size) {
        const void* one = std::memchr(p + i + 2, 1, size - i - 2);
        if (one == nullptr) return size;
        const size_t j = static_cast<size_t>(static_cast<const uint8_t*>(one) - p);
        if (p[j - 1] == 0 && p[j - 2] == 0) return j - 2;
        i = j - 1;
    }
    return size;
}

}  // namespace

bool AnnexBReader::FindFirstStartCode(std::string& error) {
    for (;;) {
        const size_t avail = in_.Want(kWindow);
        const size_t at = FindStartCode(in_.data(), 0, avail);
        if (at + 3 <= avail) {
            // Zero bytes in front of the first start code belong to it
            // (zero_byte, leading_zero_8bits): only what comes before them
            // was skipped.
            size_t lead = at;
            while (lead > 0 && in_.data()[lead - 1] == 0) --lead;
            skipped_ += lead;
            in_.Consume(at + 3);
            started_ = true;
            return true;
        }
        if (in_.failed()) {
            error = in_.error();
            return false;
        }
        if (avail < kWindow) {
            error = in_.name() + ": not an H.264 Annex B stream (no start code)";
            return false;
        }
        // Keep two bytes: a start code may begin in them.
        in_.Consume(avail - 2);
        skipped_ += avail - 2;
        if (skipped_ > kMaxLeadingBytes) {
            error = in_.name() + ": not an H.264 Annex B stream (no start code in its first " +
                    std::to_string(kMaxLeadingBytes >> 20) + " MiB)";
            return false;
        }
    }
}

bool AnnexBReader::Next(NalUnit& nal, std::string& error) {
    for (;;) {
        in_.Consume(consumeNext_);
        consumeNext_ = 0;
        if (!started_ && !FindFirstStartCode(error)) return false;
        size_t want = kWindow;
        size_t scanned = 0;
        size_t avail = in_.Want(want);
        size_t at = FindStartCode(in_.data(), 0, avail);
        while (at == avail && avail >= want) {  // more to read before the NAL unit ends
            // A window more at a time, not twice as much: a NAL unit of many
            // megabytes must not have the reader fill as much again ahead
            // of it (the buffer gives back what it grew by only once that
            // is read).
            scanned = avail >= 2 ? avail - 2 : 0;
            want = avail + kWindow;
            avail = in_.Want(want);
            at = FindStartCode(in_.data(), scanned, avail);
        }
        if (in_.failed()) {
            error = in_.error();
            return false;
        }
        if (avail == 0) return false;
        size_t end = at;
        const uint8_t* p = in_.data();
        while (end > 0 && p[end - 1] == 0) --end;
        consumeNext_ = at < avail ? at + 3 : avail;
        if (end == 0) continue;  // an empty NAL unit (two start codes in a row)
        nal = {p, end};
        return true;
    }
}

}  // namespace flvtool
