/*
 * Runs one thread that walks the source's tags in order, sleeps until each is due, hands it to the
 * connection and then publishes the send time and counters through atomics. The URL's prefix picks
 * the transport; all three share the pacing in WaitFor and the bookkeeping in Sent, and differ in
 * how they connect and wrap a tag. Stop raises the flag that the connect loops and waits poll,
 * then joins. The error text is a plain string written by that thread, so read it once finished()
 * is true or after Stop.
 */
#include "feeder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "rtmp/rtmp_publisher.h"
#include "rtmp/rtmp_url.h"

#if FLVPACK_HAVE_SRT
#include <srt/srt.h>

#include <mutex>

#include "serve/hls/flv_media.h"
#include "serve/srt/ts_muxer.h"
#endif

namespace livebench {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, which would overflow where time_t has 32 bits.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// IPV4:PORT.
bool AddressOf(const std::string& hostPort, sockaddr_in& addr) {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return false;
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    // Takes a dotted IPv4 address and looks nothing up, so a host name such as "localhost" is
    // refused here.
    return inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) == 1;
}

}  // namespace

void Feeder::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Feeder::Stop() {
    stop_ = true;
    // The destructor calls Stop again after an explicit one; joinable() makes the second call, or
    // one without Start, do nothing.
    if (thread_.joinable()) thread_.join();
}

void Feeder::Run() {
    const bool ok = to_.rfind("rtmp://", 0) == 0  ? RunRtmp()
                    : to_.rfind("srt://", 0) == 0 ? RunSrt()
                                                  : RunTcp();
    // A run cut short by Stop is no failure. failed_ is stored before finished_, so whoever sees
    // finished() can rely on failed().
    if (!ok && !stop_) failed_ = true;
    finished_ = true;
}

bool Feeder::WaitFor(const SourceTag& t, int64_t start) {
    // Due times count from the first tag, not from the previous one, so late wake-ups do not add
    // up. With a first tag at 1000 ms, one at 1040 ms is due 40,000,000 ns after start.
    const int64_t due = start + int64_t(t.time - source_.tags.front().time) * 1000000;
    while (!stop_) {
        const int64_t now = NowNs();
        if (now >= due) return true;
        // Sleeps at most 50 ms at a time so that Stop is noticed during a long gap; the loop reads
        // the clock again, so an early wake-up does no harm.
        const int64_t wait = std::min<int64_t>(due - now, 50000000);
        timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        nanosleep(&ts, nullptr);
    }
    return false;
}

void Feeder::Sent(const SourceTag& t) {
    bytes_.fetch_add(t.size, std::memory_order_relaxed);
    tags_.fetch_add(1, std::memory_order_relaxed);
    // The release store pairs with the acquire load in SentNs. Audio, script data and sequence
    // headers have frame -1 and no slot.
    if (t.frame >= 0) sent_[static_cast<size_t>(t.frame)].store(NowNs(), std::memory_order_release);
}

bool Feeder::RunTcp() {
    // tcp://HOST:PORT; the server listens (it may not be up yet).
    sockaddr_in addr{};
    if (!AddressOf(to_.substr(6), addr)) {
        error_ = to_ + ": not HOST:PORT";
        return false;
    }
    int fd = -1;
    // Up to 100 tries, 100 ms apart, give the server about ten seconds to come up. Each try takes
    // a new socket, since one whose connect failed cannot portably be reused.
    for (int attempt = 0; attempt < 100 && !stop_; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        close(fd);
        fd = -1;
        usleep(100000);
    }
    if (fd < 0) {
        error_ = to_ + ": cannot connect";
        return false;
    }
    int one = 1;
    // Without this a small tag could wait in the kernel for the acknowledgement of earlier data,
    // which would show up as viewer delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto writeAll = [&](const uint8_t* p, size_t n) {
        while (n > 0) {
            // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
            // into an error return instead of a SIGPIPE that ends the process.
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w, n -= static_cast<size_t>(w);
        }
        return true;
    };
    bool ok = writeAll(source_.bytes.data(), source_.headerSize);
    // Taken after connecting, so the time spent on retries does not make the first tags late.
    const int64_t start = NowNs();
    for (const SourceTag& t : source_.tags) {
        if (!ok || !WaitFor(t, start)) break;
        ok = writeAll(&source_.bytes[t.offset], t.size);
        if (ok) Sent(t);
    }
    if (!ok) error_ = to_ + ": the server closed the connection";
    close(fd);
    return ok;
}

bool Feeder::RunRtmp() {
    flvtool::RtmpTarget target;
    if (!flvtool::ParseRtmpUrl(to_, target, error_)) return false;
    std::unique_ptr<flvtool::RtmpPublisher> publisher;
    for (int attempt = 0; attempt < 50 && !stop_; ++attempt) {
        publisher = std::make_unique<flvtool::RtmpPublisher>(target);
        if (publisher->Open(error_) == flvtool::RtmpPublisher::Result::Ok) break;
        publisher.reset();
        usleep(200000);
    }
    if (!publisher) return false;
    const int64_t start = NowNs();
    bool ok = true;
    for (const SourceTag& t : source_.tags) {
        if (!WaitFor(t, start)) break;
        // RTMP carries type and time in its own message header, so the FLV tag header and the 4
        // bytes of PreviousTagSize are cut off.
        const uint8_t* body = &source_.bytes[t.offset + kFlvTagHeaderSize];
        const size_t size = t.size - kFlvTagHeaderSize - 4;
        ok = t.type == kFlvTagScript ? publisher->SendMetadata(body, size, error_)
                                     : publisher->SendMedia(t.type, t.time, body, size, error_);
        if (!ok) break;
        Sent(t);
    }
    publisher->Close();
    return ok;
}

// srt://HOST:PORT?streamid=ID: MPEG-TS over SRT, as FFmpeg sends it,
// made by the server's own muxer (libavformat's) from the same tags;
// the receiver's latency budget libsrt's default (120 ms).
bool Feeder::RunSrt() {
#if FLVPACK_HAVE_SRT
    static std::once_flag started;
    std::call_once(started, [] { srt_startup(); });
    const size_t query = to_.find('?');
    const std::string hostPort = to_.substr(6, query == std::string::npos ? query : query - 6);
    const size_t id = to_.find("streamid=");
    // Runs to the end of the URL, so streamid has to be the last parameter.
    const std::string streamId = id == std::string::npos ? "" : to_.substr(id + 9);
    sockaddr_in addr{};
    if (!AddressOf(hostPort, addr)) {
        error_ = to_ + ": not HOST:PORT";
        return false;
    }
    SRTSOCKET socket = SRT_INVALID_SOCK;
    for (int attempt = 0; attempt < 50 && !stop_; ++attempt) {
        socket = srt_create_socket();
        // Set before connecting because the stream ID travels in the handshake.
        srt_setsockflag(socket, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
        if (srt_connect(socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != SRT_ERROR)
            break;
        srt_close(socket);
        socket = SRT_INVALID_SOCK;
        usleep(200000);
    }
    if (socket == SRT_INVALID_SOCK) {
        error_ = to_ + ": cannot connect: " + srt_getlasterror_str();
        return false;
    }
    // Video PES without their length, as FFmpeg and most encoders send
    // them: the server's demuxer knows a frame complete when the next
    // one's PES begins.
    flvtool::TsMuxer muxer(
        [socket](const uint8_t* data, size_t size) {
            return srt_sendmsg2(socket, reinterpret_cast<const char*>(data), static_cast<int>(size),
                                nullptr) != SRT_ERROR;
        },
        false);
    flvtool::TsTracks tracks;
    bool open = false, ok = true;
    const int64_t start = NowNs();
    for (const SourceTag& t : source_.tags) {
        if (!WaitFor(t, start)) break;
        const uint8_t* tag = &source_.bytes[t.offset];
        flvtool::FlvSample sample;
        // Sequence headers fill in the tracks, which the muxer needs to open; it is therefore
        // opened at the first sample. A later header is passed on as a new configuration.
        if (flvtool::ReadSequenceHeader(tag, t.size, tracks.tracks)) {
            if (open) muxer.NewConfig(tracks);
        } else if (flvtool::ReadFlvSample(tag, t.size, sample)) {
            if (!open && !(open = muxer.Open(tracks, error_))) {
                ok = false;
                break;
            }
            if (!(ok = muxer.Frame(sample, t.time, error_))) break;
        }
        Sent(t);
    }
    // The muxer writes through the socket, so the socket is closed after it.
    muxer.Close();
    srt_close(socket);
    return ok;
#else
    error_ = to_ + ": this build has no SRT";
    return false;
#endif
}

}  // namespace livebench
