// The server's side of the RTMP handshake: C0 C1 in, S0 S1 S2 out, then C2
// in (read and not checked, as servers do).
//
//   C0, S0   1 byte: the protocol version, 3
//   C1, S1   1536 bytes: time(4) version(4) random(1528)
//   C2, S2   1536 bytes: the other side's C1/S1, or in the digest handshake
//            random bytes that end in a digest of the other side's digest
//
// Two kinds of clients: those whose C1 version is zero (FFmpeg's listener
// tests, most libraries) get the simple handshake, S2 an echo of C1. The
// Flash-era clients, librtmp (OBS, GStreamer's rtmpsink) and FFmpeg's own
// client put an HMAC-SHA256 digest in C1 at one of two places, keyed with
// the Flash Player's key; the server finds it, puts a digest of its own in
// S1 keyed with the Media Server's key, and ends S2 with a digest keyed by
// the client's digest. A C1 with a version but no valid digest gets the
// simple handshake too (as nginx-rtmp answers it).
#ifndef FLVPACK_TOOLS_RTMP_RTMP_HANDSHAKE_H
#define FLVPACK_TOOLS_RTMP_RTMP_HANDSHAKE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flvtool {

constexpr size_t kRtmpHandshakeSize = 1536;

struct RtmpHandshakeReply {
    std::vector<uint8_t> bytes;  // S0 S1 S2
    bool digest = false;         // the client's C1 carried a valid digest
};

// `c0c1`: the first 1 + 1536 bytes from the client. False when C0 is not
// version 3 (RTMPE's 6 and 8 included: encrypted RTMP is not spoken here).
bool AnswerRtmpHandshake(const uint8_t* c0c1, RtmpHandshakeReply& reply);

// Where C1's digest is under each of the two schemes (the offset of its 32
// bytes), and whether the digest there is the Flash Player's: for tests,
// and for the fuzzer.
size_t RtmpDigestOffset(const uint8_t* c1, int scheme);
bool RtmpClientDigestValid(const uint8_t* c1, int scheme);

// The digest a client puts in C1 under `scheme` (what a Flash Player
// sends), written into `c1` in place: tests build clients' C1 with it.
void SignRtmpClientHello(uint8_t* c1, int scheme);

}  // namespace flvtool

#endif
