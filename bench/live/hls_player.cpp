/*
 * Cuts the bytes of a keep-alive connection into responses by their Content-Length and passes each
 * whole body to Response, which knows from the state what was asked for and writes the next
 * request. Normal play goes from the multivariant playlist to the media playlist, then alternates
 * between a part or segment and a blocking playlist request. Media walks the fMP4 boxes and
 * matches every video sample to a source frame. One request is out at a time, so the caller sends
 * what it is given before more bytes may come. A false return is final: the state is not put back
 * for another try.
 */
#include "hls_player.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace livebench {
namespace {

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A playlist's entries in order: parts and segments with their place.
struct Entry {
    uint64_t msn;
    int64_t part;  // -1: the whole segment
    bool independent;
    std::string uri;
};

// Parts are listed ahead of the segment they make up, so both carry the same number and the
// segment's URI line moves the count on. From sequence 7, two parts, a segment and one more part
// give (7,0), (7,1), (7,-1), (8,0).
std::vector<Entry> Entries(const std::string& text) {
    std::vector<Entry> out;
    uint64_t msn = 0;
    int64_t part = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
            msn = std::strtoull(line.c_str() + 22, nullptr, 10);
        } else if (line.rfind("#EXT-X-SKIP:SKIPPED-SEGMENTS=", 0) == 0) {
            // A delta update leaves old segments out, but they still count towards the numbers of
            // those that follow.
            msn += std::strtoull(line.c_str() + 29, nullptr, 10);
        } else if (line.rfind("#EXT-X-PART:", 0) == 0) {
            const size_t u = line.find("URI=\"");
            if (u == std::string::npos) continue;
            const size_t q = line.find('"', u + 5);
            out.push_back({msn, part++, line.find("INDEPENDENT=YES") != std::string::npos,
                           line.substr(u + 5, q - u - 5)});
        } else if (!line.empty() && line[0] != '#') {
            out.push_back({msn, -1, true, line});
            ++msn;
            part = 0;
        }
    }
    return out;
}

}  // namespace

HlsPlayer::HlsPlayer(const FlvSource& source, std::string playlist, std::string host, bool parts,
                     uint32_t paceMs)
    : source_(source),
      playlist_(std::move(playlist)),
      host_(std::move(host)),
      parts_(parts),
      paceMs_(paceMs) {
    // Paced play has no multivariant step: both paths are set here. The directory keeps its slash,
    // so "/live/a.m3u8" gives "/live/" and relative URIs can be appended.
    if (paceMs_ > 0) {
        media_ = playlist_;  // a media playlist itself
        dir_ = media_.substr(0, media_.rfind('/') + 1);
    }
}

std::string HlsPlayer::Resume() {
    // paused() keeps returning the pace until this is cleared.
    paused_ = false;
    return Get(media_);
}

std::string HlsPlayer::Get(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
}

std::string HlsPlayer::FirstRequest() const { return Get(playlist_); }

bool HlsPlayer::Received(const uint8_t* p, size_t n, std::string& request,
                         StreamCheck::FrameSink& sink) {
    request.clear();
    while (n > 0) {
        if (!inBody_) {
            const size_t before = head_.size();
            // A head may arrive in pieces, so the blank line is searched for in all that has come,
            // not just in the new bytes.
            head_.append(reinterpret_cast<const char*>(p), n);
            const size_t end = head_.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (head_.size() > 16384) return Fail("a response head that does not end");
                return true;
            }
            // The share of the new bytes that belongs to the head. With 100 bytes held before and
            // the blank line at 118, it is 118 + 4 - 100 = 22, and the rest is body.
            const size_t used = end + 4 - before;
            p += used;
            n -= used;
            head_.resize(end + 4);
            if (head_.rfind("HTTP/1.1 200 ", 0) != 0) {
                return Fail("answered " + head_.substr(0, head_.find('\r')));
            }
            const size_t cl = head_.find("Content-Length: ");
            // The length is the one way the end of a body is found here, so a chunked response is
            // refused.
            if (cl == std::string::npos) return Fail("a response without Content-Length");
            length_ = std::strtoull(head_.c_str() + cl + 16, nullptr, 10);
            inBody_ = true;
            body_.clear();
        }
        const size_t take = std::min(n, length_ - body_.size());
        body_.append(reinterpret_cast<const char*>(p), take);
        p += take;
        n -= take;
        // Tested in the same pass that read the head, so a body of length 0 is complete without
        // waiting for more bytes.
        if (body_.size() == length_) {
            inBody_ = false;
            head_.clear();
            if (!Response(body_, request, sink)) return false;
            // With one request out at a time, further bytes answer nothing that was asked.
            if (n > 0) return Fail("bytes after a response, before the next request");
        }
    }
    return true;
}

bool HlsPlayer::Response(const std::string& body, std::string& request,
                         StreamCheck::FrameSink& sink) {
    // The part has come: no request is written, and the caller waits paused() ms before it calls
    // Resume.
    if (paceMs_ > 0 && wantMedia_) {
        wantMedia_ = false;
        paused_ = true;
        return true;
    }
    if (paceMs_ > 0) {
        const std::vector<Entry> entries = Entries(body);
        if (entries.empty()) return Fail("an empty playlist");
        wantMedia_ = true;
        request = Get(dir_ + entries.back().uri);
        return true;
    }
    if (wantMedia_) {
        if (!Media(body, sink)) return false;
        // The next one, by a blocking request: the part after it, or the
        // next segment.
        wantMedia_ = false;
        // After part 2 of segment 7 this asks for segment 7, part 3. If segment 7 ended with part
        // 2, LL-HLS has the server take that as the first part of segment 8, which Playlist
        // accepts as the next one.
        const std::string query =
            parts_ ? "?_HLS_msn=" + std::to_string(msn_) + "&_HLS_part=" + std::to_string(part_ + 1)
                   : "?_HLS_msn=" + std::to_string(msn_ + 1);
        request = Get(media_ + query);
        return true;
    }
    if (media_.empty()) {
        // The multivariant playlist: its one variant's URI, last.
        if (body.find("#EXT-X-STREAM-INF") == std::string::npos) {
            return Fail("not a multivariant playlist");
        }
        size_t end = body.size();
        while (end > 0 && (body[end - 1] == '\n' || body[end - 1] == '\r')) --end;
        // With no line break before it, rfind gives npos, and adding 1 wraps to 0, the start of
        // the text.
        const size_t start = body.rfind('\n', end - 1) + 1;
        media_ = playlist_.substr(0, playlist_.rfind('/') + 1) + body.substr(start, end - start);
        dir_ = media_.substr(0, media_.rfind('/') + 1);
        request = Get(media_);
        return true;
    }
    return Playlist(body, request);
}

bool HlsPlayer::Playlist(const std::string& text, std::string& request) {
    const std::vector<Entry> entries = Entries(text);
    const Entry* next = nullptr;
    if (!started_) {
        // The latest part that starts at a key frame (or the latest segment).
        for (const Entry& e : entries) {
            // Each match replaces the one before, so the last in the playlist wins. A part must be
            // independent because play has to begin at a key frame.
            if (parts_ ? (e.part >= 0 && e.independent) : e.part < 0) next = &e;
        }
    } else {
        for (const Entry& e : entries) {
            // The playlist lists parts and whole segments side by side; the kind not being played
            // is passed over.
            if (parts_ ? e.part < 0 : e.part >= 0) continue;
            // Order is by segment, then by part, and the first entry past the current place is
            // taken.
            const bool after =
                parts_ ? (e.msn > msn_ || (e.msn == msn_ && e.part > part_)) : e.msn > msn_;
            if (after) {
                next = &e;
                break;
            }
        }
        // Not the one right after it: behind by more than the playlist
        // keeps parts for. On at the latest part from a key frame.
        const bool adjacent =
            next == nullptr || (parts_ ? (next->msn == msn_ && next->part == part_ + 1) ||
                                             (next->msn == msn_ + 1 && next->part == 0)
                                       : next->msn == msn_ + 1);
        if (!adjacent) {
            for (const Entry& e : entries) {
                if (parts_ ? (e.part >= 0 && e.independent) : e.part < 0) next = &e;
            }
        }
    }
    if (next == nullptr) {
        // Not there yet (the request was held as long as it may be): ask
        // again for the same.
        const std::string query = !started_ ? ""
                                  : parts_  ? "?_HLS_msn=" + std::to_string(msn_) +
                                                 "&_HLS_part=" + std::to_string(part_ + 1)
                                           : "?_HLS_msn=" + std::to_string(msn_ + 1);
        request = Get(media_ + query);
        return true;
    }
    started_ = true;
    // The place moves when the request is made, not when the bytes arrive; a failed part ends the
    // player, so it need not be moved back.
    msn_ = next->msn;
    part_ = next->part;
    wantMedia_ = true;
    request = Get(dir_ + next->uri);
    return true;
}

// A part or segment: moof+mdat pairs; the video track's (1) samples named
// by their tails.
bool HlsPlayer::Media(const std::string& text, StreamCheck::FrameSink& sink) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(text.data());
    const size_t size = text.size();
    size_t at = 0;
    while (at + 8 <= size) {
        const size_t moof = at;
        const uint32_t moofSize = Be32(b + at);
        // A size under 8 would not even cover the box header, and a box reaching past the end
        // would send the walk outside the body.
        if (std::memcmp(b + at + 4, "moof", 4) != 0 || moofSize < 8 || at + moofSize > size) {
            return Fail("a part that does not go moof, mdat");
        }
        // The video run: its data offset, sizes and flags.
        std::vector<std::pair<uint32_t, bool>> samples;
        uint32_t dataOffset = 0;
        for (size_t t = at + 8; t + 8 <= at + moofSize;) {
            const uint32_t len = Be32(b + t);
            // A length of 0 would keep the loop in place forever.
            if (len < 8 || t + len > at + moofSize) return Fail("a broken box in a moof");
            if (std::memcmp(b + t + 4, "traf", 4) == 0) {
                // Reset for each traf, so a trun counts as video only after a tfhd of the same
                // traf has named track 1.
                uint32_t track = 0;
                for (size_t c = t + 8; c + 8 <= t + len;) {
                    const uint32_t clen = Be32(b + c);
                    if (clen < 8 || c + clen > t + len) return Fail("a broken box in a traf");
                    if (std::memcmp(b + c + 4, "tfhd", 4) == 0 && clen >= 16)
                        track = Be32(b + c + 12);
                    if (std::memcmp(b + c + 4, "trun", 4) == 0 && track == 1 && clen >= 16) {
                        // The top byte is the box version; the lower 24 bits tell which optional
                        // fields are present.
                        const uint32_t flags = Be32(b + c + 8) & 0xFFFFFF;
                        const uint32_t count = Be32(b + c + 12);
                        size_t q = c + 16;
                        if (flags & 0x1) dataOffset = Be32(b + c + 16), q += 4;
                        // The first sample's own flags are stepped over, not used.
                        if (flags & 0x4) q += 4;
                        for (uint32_t i = 0; i < count; ++i) {
                            uint32_t s = 0, f = 0;
                            // Fields come in the order duration, size, flags, composition offset,
                            // and an absent one takes no bytes. Flags 0xF01 mean 16 bytes a
                            // sample; 0x201 means 4, the size alone.
                            if (flags & 0x100) q += 4;
                            if (flags & 0x200) s = Be32(b + q), q += 4;
                            if (flags & 0x400) f = Be32(b + q), q += 4;
                            if (flags & 0x800) q += 4;
                            if (q > c + clen) return Fail("a trun longer than its box");
                            // Bit 0x00010000 marks a sample that is not a sync sample, so a clear
                            // bit means a key frame.
                            samples.emplace_back(s, (f & 0x00010000) == 0);
                        }
                    }
                    c += clen;
                }
            }
            t += len;
        }
        // The data offset counts from the first byte of the moof, and the samples lie back to back
        // from there.
        size_t data = moof + dataOffset;
        for (const auto& [sampleSize, key] : samples) {
            // A size of 0 is refused as well, including when the trun listed no sizes.
            if (data + sampleSize > size || sampleSize == 0) return Fail("a sample past its mdat");
            // The same limit as in FlvSource::Load, so a short frame is hashed whole on both
            // sides.
            const size_t tail = std::min<size_t>(sampleSize, kFrameKeyBytes);
            const int frame = source_.Frame(FrameKey(b + data + sampleSize - tail, tail));
            if (frame < 0) return Fail("a video sample that is not the source's");
            if (key != source_.frameKey[static_cast<size_t>(frame)]) {
                return Fail("frame " + std::to_string(frame) + ": sync flag not the source's");
            }
            if (lastFrame_ < 0) {
                if (!key) return Fail("the first frame is not a key frame");
                sink.FirstKeyByte();
            } else if (frame <= lastFrame_ || (frame != lastFrame_ + 1 && !key)) {
                return Fail("frame " + std::to_string(frame) + " after frame " +
                            std::to_string(lastFrame_));
            } else {
                skipped_ += static_cast<uint64_t>(frame - lastFrame_ - 1);
            }
            lastFrame_ = frame;
            ++frames_;
            sink.Frame(frame, key);
            data += sampleSize;
        }
        // Past the mdat.
        const size_t mdat = moof + moofSize;
        if (mdat + 8 > size || std::memcmp(b + mdat + 4, "mdat", 4) != 0) {
            return Fail("a moof without its mdat");
        }
        // The mdat's own size leads to the next moof, so other tracks' data is passed over
        // unchecked.
        at = mdat + Be32(b + mdat);
    }
    // Fewer than 8 bytes left over, or an mdat longer than the body, make the two differ.
    return at == size || Fail("a part that ends inside a box");
}

}  // namespace livebench
