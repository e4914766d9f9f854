// What `flvpack serve` is told on its command line (or in its --config file): where it listens, its
// streams and push targets, the limits, who may publish and watch, TLS.
#ifndef FLVPACK_TOOLS_SERVE_SERVE_OPTIONS_H
#define FLVPACK_TOOLS_SERVE_SERVE_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "serve/admission/address_ranges.h"
#include "serve/admission/secrets.h"
#include "serve/hls/hls_settings.h"
#include "serve/stream/stream_options.h"
#include "serve/stream/viewer_stats.h"

namespace flvtool {

struct ServeOptions {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::vector<std::pair<std::string, std::string>> streams;  // NAME, INPUT
    std::vector<std::pair<std::string, std::string>> pushes;   // NAME, rtmp:// URL
    bool insecure = false;  // rtmps:// pushes: the servers' certificates not checked
    StreamOptions stream;
    ViewerLimits limits;
    unsigned threads = 0;           // 0: one per CPU the process may use
    size_t maxConnections = 10000;  // HTTP(S) and WebSocket
    // RTMP(S) connections, apart: anonymous HTTP clients cannot keep an
    // encoder that reconnects out.
    size_t maxPublishers = 1000;
    uint32_t requestTimeoutMs = 5000;  // for a request head to arrive
    // RTMP ingest: publishers at rtmp://RTMP_HOST:RTMP_PORT/APP/NAME, the
    // stream served at /APP/NAME.flv. No port: no ingest.
    std::string rtmpHost, rtmpPort;
    // Who may publish and play (serve/admission/secrets.h): as loaded at start, and
    // where from, to load them again on SIGHUP.
    Secrets secrets;
    SecretSources secretSources;
    uint32_t publishGraceMs = 10000;  // for a publisher to come back
    size_t maxPublished = 1000;       // published streams at once
    // Who besides loopback may read /streams and /metrics.
    AddressRanges statsAllow;
    // HTTPS: the certificate chain and key (PEM), and where (no port: none).
    std::string tlsCert, tlsKey;
    std::string httpsHost, httpsPort;
    // RTMPS ingest (the same certificate): no port, none.
    std::string rtmpsHost, rtmpsPort;
    // SRT ingest (serve/srt/srt_ingest.h): callers at srt://SRT_HOST:SRT_PORT
    // with a stream id; no port, none. The passphrase's file (its first
    // line, read at start; "" no encryption) and the receiver's latency.
    std::string srtHost, srtPort;
    std::string srtPassphraseFile;
    uint32_t srtLatencyMs = 120;  // libsrt's own default
    // The web backend's hooks (serve/backend/hook_client.h): URLs, "" for none.
    std::string onPublish, onPlay, onUnpublish, onStop, onRecord;
    uint32_t hookTimeoutMs = 3000;
    // Recording (serve/record/recorder.h): the folder ("" none), the segments'
    // length (0: a file per publication), the streams recorded (glob
    // patterns of their names; none: all).
    std::string recordDir;
    uint32_t recordSegmentMs = 0;
    std::vector<std::string> recordStreams;
    size_t recordQueueBytes = 64u << 20;  // per stream, waiting for the disk
    // Every stream's HLS and Low-Latency HLS (serve/hls/hls_origin.h).
    HlsSettings hls;
};

}  // namespace flvtool

#endif
