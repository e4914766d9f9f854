/*
 * Renders a snapshot of the streams, and the server's tally, as text: one JSON document for people
 * and pages, and one in Prometheus's format. Both JSON entry points go through StreamList, whose
 * `viewers` flag decides whether addresses and link figures are included. Metrics appends to a
 * single string, family by family, and sends its values through Number and its stream names
 * through Label. Nothing is kept between calls, so each call describes only the `streams` and
 * `tally` it is handed.
 */
#include "serve/pages/status_pages.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace flvtool {
namespace {

// Label values: backslash, double quote and line feed escaped.
std::string Label(const std::string& s) {
    std::string out;
    for (const char c : s) {
        // An unescaped quote would end the label value early and spoil the line for the scraper:
        // the name a"b has to come out as a\"b.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // Two characters, a backslash and an n: a real line feed would split the sample in
            // two, since the format is read line by line.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Counts (bytes sent, frames) in full, every digit: a counter printed
// rounded would stand still between scrapes. Other values with the digits
// that tell them apart from their neighbours.
std::string Number(double v) {
    // Ample for both formats: a whole number below 2^53 has at most 16 digits and a sign, and
    // %.15g adds only a point and an exponent to its 15 digits.
    char text[40];
    // Below 2^53 a double holds every whole number exactly, so "%.0f" loses nothing: 12345678 is
    // printed as 12345678, where a plain %g would give 1.23457e+07. Infinity equals its own floor
    // but fails the size test, and NaN equals nothing, so both go to the other branch.
    if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {  // 2^53
        std::snprintf(text, sizeof text, "%.0f", v);
    } else {
        std::snprintf(text, sizeof text, "%.15g", v);
    }
    return text;
}

// The streams as JSON; `viewers`: each viewer's address and figures too
// (for this machine and --stats-allow only).
std::string StreamList(const std::vector<StreamStatus>& streams, bool viewers, bool signedUrls);

}  // namespace

std::string StreamsJson(const std::vector<StreamStatus>& streams) {
    // The last argument has no effect here: StreamList writes signedUrls only when `viewers` is
    // false.
    return StreamList(streams, true, false);
}

std::string PublicStreamsJson(const std::vector<StreamStatus>& streams, bool signedUrls) {
    // With `viewers` false the addresses, the HLS figures and the publisher's link are left out,
    // while viewerCount stays.
    return StreamList(streams, false, signedUrls);
}

namespace {

// The one place where a stream's JSON is laid out, so that both lists share their common keys. The
// ordered JSON type keeps the keys in the order they are assigned below; the default type would
// sort them by name.
std::string StreamList(const std::vector<StreamStatus>& streams, bool viewers, bool signedUrls) {
    using Json = nlohmann::ordered_json;
    // Whole numbers without a fraction ("frameRate":25), as before.
    auto number = [](double v) -> Json {
        // A double of 25 would be dumped as 25.0, so it is turned into an integer first; 29.97
        // stays a double. The size test also keeps infinity and values too large for int64_t away
        // from the cast, which would be undefined for them.
        if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
        return v;
    };
    Json list = Json::array();
    for (const StreamStatus& s : streams) {
        Json j;
        j["name"] = s.name;
        j["url"] = "/" + s.name + ".flv";
        j["state"] = s.state;
        // An empty codec name stands for a missing track. The key is still written, as null, so a
        // reader can test the value without first testing for the key.
        if (s.videoCodec.empty()) {
            j["video"] = nullptr;
        } else {
            // The library makes an object of a braced list when every element is a pair that
            // begins with a string; an element of another shape would turn the whole into an
            // array.
            j["video"] = {{"codec", s.videoCodec},    {"width", s.width},
                          {"height", s.height},       {"frameRate", number(s.frameRate)},
                          {"gopFrames", s.gopFrames}, {"gopMs", s.gopMs}};
        }
        if (s.audioCodec.empty()) {
            j["audio"] = nullptr;
        } else {
            j["audio"] = {{"codec", s.audioCodec}};
        }
        j["bitsPerSecond"] = number(s.bitsPerSecond);
        j["uptimeSeconds"] = number(s.uptimeSeconds);
        j["reconnects"] = s.reconnects;
        j["loops"] = s.loops;
        // The size of s.viewers alone: hlsViewers is not added to it.
        j["viewerCount"] = s.viewers.size();
        if (viewers) {
            // Made an array explicitly, so that a stream without viewers shows [] and not null.
            Json all = Json::array();
            for (const StreamStatus::Viewer& v : s.viewers) {
                all.push_back({{"id", v.id},
                               {"address", v.address},
                               {"protocol", v.protocol},
                               {"bytesSent", v.bytesSent},
                               {"behindMs", v.behindMs},
                               {"framesDropped", v.framesDropped},
                               {"seconds", number(v.seconds)}});
            }
            j["viewers"] = std::move(all);
            j["hls"] = {{"viewers", s.hlsViewers}, {"requests", s.hlsRequests}};
            // (The publisher's address and link: /streams only, as the
            // viewers' are.)
            if (!s.publisher.protocol.empty()) {
                // Without a publisher protocol the key is absent altogether, unlike video and
                // audio, which become null. Times are in milliseconds here, while Metrics gives
                // the same fields in seconds.
                const PublisherLink& p = s.publisher;
                j["publisher"] = {{"protocol", p.protocol},
                                  {"address", p.address},
                                  {"rttMs", number(p.rttMs)},
                                  {"receiveMbps", number(p.receiveMbps)},
                                  {"receivedPackets", p.receivedPackets},
                                  {"lostPackets", p.lostPackets},
                                  {"retransmittedPackets", p.retransmittedPackets},
                                  {"droppedPackets", p.droppedPackets},
                                  {"receiveBufferMs", p.receiveBufferMs}};
            }
        }
        list.push_back(std::move(j));
    }
    // An object around the list leaves room for keys that concern the whole server, such as
    // signedUrls. The dump below has no indentation (-1), so the document is one line and its line
    // feed.
    Json out;
    out["streams"] = std::move(list);
    if (!viewers) out["signedUrls"] = signedUrls;
    // (Names come from the command line and publishers: what is not UTF-8
    // is replaced, never passed to a JSON reader as it is.)
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

// The text format wants all samples of a family together under its HELP and TYPE lines, so the
// outer order is by family and the streams are gone through again for each one. A new metric
// therefore needs its family() call directly before its samples.
std::string Metrics(const std::vector<StreamStatus>& streams, const Tally& tally) {
    std::string m;
    auto family = [&](const char* name, const char* type, const char* help) {
        m += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // Takes a plain function pointer, so the lambdas passed in must capture nothing. A live stream
    // named cam gives flvpack_stream_up{stream="cam"} 1; without streams, the family has its two
    // head lines and no samples.
    auto each = [&](const char* name, double (*value)(const StreamStatus&)) {
        for (const StreamStatus& s : streams) {
            m +=
                std::string(name) + "{stream=\"" + Label(s.name) + "\"} " + Number(value(s)) + "\n";
        }
    };
    family("flvpack_stream_up", "gauge", "1 while the stream's source is live");
    each("flvpack_stream_up", [](const StreamStatus& s) { return s.state == "live" ? 1.0 : 0.0; });
    // The codecs as labels of a gauge that is always 1 (Prometheus's "info"
    // pattern): a dashboard joins it to the other families by stream.
    family("flvpack_stream_codec_info", "gauge", "The stream's codecs (labels video, audio)");
    for (const StreamStatus& s : streams) {
        // A missing track gives an empty label, as in audio="", which Prometheus treats like a
        // label that is not there.
        m += "flvpack_stream_codec_info{stream=\"" + Label(s.name) + "\",video=\"" +
             Label(s.videoCodec) + "\",audio=\"" + Label(s.audioCodec) + "\"} 1\n";
    }
    // An SRT caller's link, for the streams that have one.
    auto link = [&](const char* name, const char* type, const char* help,
                    double (*value)(const PublisherLink&)) {
        family(name, type, help);
        for (const StreamStatus& s : streams) {
            // Other streams are skipped rather than given a zero, which would read as a perfect
            // link.
            if (s.publisher.protocol != "srt") continue;
            m += std::string(name) + "{stream=\"" + Label(s.name) + "\"} " +
                 Number(value(s.publisher)) + "\n";
        }
    };
    link("flvpack_stream_srt_rtt_seconds", "gauge", "The SRT caller's round-trip time",
         [](const PublisherLink& p) { return p.rttMs / 1000; });
    // Counters pass through double because Number takes one; they stay exact up to 2^53.
    link("flvpack_stream_srt_received_packets_total", "counter",
         "Packets received from the SRT caller",
         [](const PublisherLink& p) { return static_cast<double>(p.receivedPackets); });
    link("flvpack_stream_srt_lost_packets_total", "counter",
         "Packets from the SRT caller found lost",
         [](const PublisherLink& p) { return static_cast<double>(p.lostPackets); });
    link("flvpack_stream_srt_retransmitted_packets_total", "counter",
         "Retransmitted packets received from the SRT caller",
         [](const PublisherLink& p) { return static_cast<double>(p.retransmittedPackets); });
    link("flvpack_stream_srt_dropped_packets_total", "counter",
         "Packets from the SRT caller that came too late and were dropped",
         [](const PublisherLink& p) { return static_cast<double>(p.droppedPackets); });
    // The .0 makes this a floating-point division whatever the field's type: 120 ms gives 0.12,
    // not 0.
    link("flvpack_stream_srt_receive_buffer_seconds", "gauge",
         "What waits in the SRT receive buffer",
         [](const PublisherLink& p) { return p.receiveBufferMs / 1000.0; });
    family("flvpack_stream_viewers", "gauge", "Viewers connected");
    each("flvpack_stream_viewers",
         [](const StreamStatus& s) { return static_cast<double>(s.viewers.size()); });
    family("flvpack_stream_hls_viewers", "gauge",
           "Players of the stream's HLS seen in the last three target durations");
    each("flvpack_stream_hls_viewers",
         [](const StreamStatus& s) { return static_cast<double>(s.hlsViewers); });
    family("flvpack_stream_hls_requests_total", "counter", "Requests for the stream's HLS");
    each("flvpack_stream_hls_requests_total",
         [](const StreamStatus& s) { return static_cast<double>(s.hlsRequests); });
    // In bytes, Prometheus's base unit (its lint refuses bits).
    family("flvpack_stream_bytes_per_second", "gauge", "Data rate over the latest GOP");
    // 4,000,000 bits per second come out as 500000.
    each("flvpack_stream_bytes_per_second",
         [](const StreamStatus& s) { return s.bitsPerSecond / 8; });
    family("flvpack_stream_frame_rate", "gauge", "Video frames per second over the latest GOP");
    each("flvpack_stream_frame_rate", [](const StreamStatus& s) { return s.frameRate; });
    family("flvpack_stream_gop_frames", "gauge", "Frames in the latest GOP");
    each("flvpack_stream_gop_frames",
         [](const StreamStatus& s) { return static_cast<double>(s.gopFrames); });
    family("flvpack_stream_uptime_seconds", "gauge", "Time since the server started the stream");
    each("flvpack_stream_uptime_seconds", [](const StreamStatus& s) { return s.uptimeSeconds; });
    family("flvpack_stream_reconnects_total", "counter", "Times the source was opened again");
    each("flvpack_stream_reconnects_total",
         [](const StreamStatus& s) { return static_cast<double>(s.reconnects); });
    family("flvpack_stream_loops_total", "counter",
           "Times a file of --loop started again at its end");
    each("flvpack_stream_loops_total",
         [](const StreamStatus& s) { return static_cast<double>(s.loops); });

    // Over every viewer a stream has had: one series per stream, however
    // many viewers (each viewer's own figures are in /streams).
    family("flvpack_stream_sent_bytes_total", "counter", "Bytes sent to the stream's viewers");
    each("flvpack_stream_sent_bytes_total",
         [](const StreamStatus& s) { return static_cast<double>(s.sentBytes); });
    family("flvpack_stream_dropped_frames_total", "counter",
           "Frames the stream's viewers skipped for falling behind");
    each("flvpack_stream_dropped_frames_total",
         [](const StreamStatus& s) { return static_cast<double>(s.droppedFrames); });
    family("flvpack_stream_viewer_behind_seconds", "histogram",
           "How far the stream's viewers were behind its live edge, observed 4 times a second");
    for (const StreamStatus& s : streams) {
        const std::string stream = "stream=\"" + Label(s.name) + "\"";
        // Starts again at zero for each stream, since the running total belongs to one histogram.
        uint64_t count = 0;
        for (size_t i = 0; i < kBehindBuckets; ++i) {
            // Prometheus's buckets are cumulative, each counting everything up to its bound, while
            // buckets[i] holds only its own share: 5, 3 and 2 are printed as 5, 8 and 10.
            count += s.behind.buckets[i];
            // The last bucket has no upper bound, so kBehindBoundsMs is not read for it. The other
            // bounds go from milliseconds to seconds: 250 becomes le="0.25".
            const std::string le = i + 1 < kBehindBuckets
                                       ? Number(static_cast<double>(kBehindBoundsMs[i]) / 1000)
                                       : "+Inf";
            m += "flvpack_stream_viewer_behind_seconds_bucket{" + stream + ",le=\"" + le + "\"} " +
                 Number(static_cast<double>(count)) + "\n";
        }
        m += "flvpack_stream_viewer_behind_seconds_sum{" + stream + "} " +
             Number(static_cast<double>(s.behind.sumMs) / 1000) + "\n";
        // After the loop `count` holds the sum of all buckets, so it equals the +Inf bucket, as
        // the format requires.
        m += "flvpack_stream_viewer_behind_seconds_count{" + stream + "} " +
             Number(static_cast<double>(count)) + "\n";
    }

    // The server's own.
    family("flvpack_viewers", "gauge", "Viewers connected, by how they watch");
    // Each protocol gets its line even at zero, so that its series does not come and go with the
    // viewers. The comparison adds 1 for a match and 0 otherwise.
    for (const char* protocol : kViewerProtocols) {
        size_t n = 0;
        for (const StreamStatus& s : streams) {
            for (const StreamStatus::Viewer& v : s.viewers)
                n += std::strcmp(v.protocol, protocol) == 0;
        }
        m += std::string("flvpack_viewers{protocol=\"") + protocol + "\"} " +
             Number(static_cast<double>(n)) + "\n";
    }
    // Another label value of flvpack_viewers, so it has to be written before the next family
    // begins.
    uint64_t hls = 0;  // (players seen lately, not connections)
    for (const StreamStatus& s : streams) hls += s.hlsViewers;
    m += "flvpack_viewers{protocol=\"hls\"} " + Number(static_cast<double>(hls)) + "\n";
    family("flvpack_connections", "gauge",
           "HTTP(S) and WebSocket connections held, viewers included");
    // The tally's figures are loaded one after another, so they may belong to slightly different
    // moments.
    m += "flvpack_connections " + Number(static_cast<double>(tally.connections.load())) + "\n";
    family("flvpack_publishers", "gauge", "RTMP(S) connections held");
    m += "flvpack_publishers " + Number(static_cast<double>(tally.publishers.load())) + "\n";
    family("flvpack_recorded_files_total", "counter", "Recorded files completed");
    m += "flvpack_recorded_files_total " + Number(static_cast<double>(tally.recordedFiles.load())) +
         "\n";
    family("flvpack_record_failures_total", "counter",
           "Recordings stopped by the disk (full, or too slow)");
    m += "flvpack_record_failures_total " +
         Number(static_cast<double>(tally.recordFailures.load())) + "\n";
    family("flvpack_refused_total", "counter",
           "Connections, publishes, plays and control API requests refused, by reason");
    // kRefusalNames and tally.refused share the index, so a reason added to one needs its entry at
    // the same place in the other. Reasons that have not occurred are printed as 0.
    for (size_t i = 0; i < kRefusals; ++i) {
        m += std::string("flvpack_refused_total{reason=\"") + kRefusalNames[i] + "\"} " +
             Number(static_cast<double>(tally.refused[i].load())) + "\n";
    }
    return m;
}

}  // namespace flvtool
