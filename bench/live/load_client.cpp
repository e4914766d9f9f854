// flvpack_live_load: N HTTP-FLV viewers (or RTMP players) of one live stream, each one's
// bytes checked as they come (stream_check.h), with the join time of each
// (connect to the first byte of its first key-frame tag), the rate each
// keeps up, the delay each frame took from the feeder to the viewer, and
// the server's CPU and memory over the same interval. The source is fed by
// this process too (feeder.h), so that a frame's departure and arrival are
// read off one clock.
//
//   flvpack_live_load --source SRC.flv --url http[s]://127.0.0.1:PORT/PATH |
//   rtmp://127.0.0.1:PORT/APP/NAME
//       [--feed tcp://HOST:PORT | rtmp://HOST:PORT/APP/NAME | srt://HOST:PORT?streamid=ID]
//       [--server-pid PID]
//       [--viewers N] [--threads T] [--lead S] [--ramp S] [--warmup S]
//       [--measure S] [--joins K] [--label TEXT] [--malloc-count FILE]
//       [--streams K] [--hls parts|segments|paced:MS]
//
// --streams K: K streams of the same source, "{}" in --url and --feed
// standing for 0..K-1, each fed by a feeder of its own; viewer i watches
// stream i % K, and the rates are judged against one stream's.
// rtmp://: every viewer an RTMP player (rtmp_player.h), its stream
// checked as the same tags over HTTP-FLV would be.
// https://: every viewer over TLS (OpenSSL; the certificate is not
// checked: this measures the server, on loopback).
// --hls: every viewer a player of HLS (hls_player.h) on one keep-alive
// connection, --url the stream's media playlist: its parts at the live
// edge (LL-HLS), or its segments; each checked against the source;
// paced:MS, a media playlist and its last part every MS (hls_player.h).
// --malloc-count: the file where the server's preloaded allocation
// counter (malloc_count.cpp) writes, read at both ends of the window.
//
// Prints one JSON object. Exit status 1 if any viewer got a broken stream,
// 2 on a usage or setup error. Everything it waits for is bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feeder.h"
#include "flv_source.h"
#include "hls_player.h"
#include "rtmp_player.h"
#include "stream_check.h"

namespace livebench {
namespace {

// Defaults for a run without the matching flags. Durations are in seconds, viewers and joins are
// totals over all threads, and a serverPid of 0 means the server's CPU and memory are not read.
struct Options {
    std::string source, url, feed, label, mallocCount, hls;
    int serverPid = 0;
    int viewers = 10, threads = 4, joins = 0, streams = 1;
    double lead = 2, ramp = 1, warmup = 2, measure = 8;
};

// The measuring interval, half open: a time equal to start is inside, one equal to end is not. The
// main thread sets both ends while workers call Inside, hence the atomics. With start at 0 nothing
// is inside; with start set and end still 0, everything from start on is.
struct Window {
    std::atomic<int64_t> start{0}, end{0};  // ns; 0 until set
    bool Inside(int64_t t) const {
        const int64_t s = start.load(std::memory_order_relaxed),
                      e = end.load(std::memory_order_relaxed);
        return s != 0 && t >= s && (e == 0 || t < e);
    }
};

// One stream: what its viewers ask for, and who feeds it.
struct Feed {
    std::string request;
    std::string tcUrl, app, name;  // rtmp://
    std::unique_ptr<Feeder> feeder;
};

// What the main thread and the workers have in common. Run fills it in before the first worker
// thread starts; after that the main thread changes only window and stop, both atomic, so the
// plain fields are read without a lock.
struct Shared {
    const FlvSource* source;
    SSL_CTX* tls = nullptr;  // https://
    bool rtmp = false;       // rtmp://
    std::string hls;         // --hls: "parts" or "segments"
    std::string hlsPath, host;
    // Sized once, before the workers start: viewers keep references to its elements, so a later
    // resize would leave them dangling.
    std::vector<Feed> feeds;
    Window window;
    sockaddr_in addr;
    std::atomic<bool> stop{false};
};

// The time of the current batch of events, set once after epoll_wait returns. Frames handled in
// the same batch share it, and being thread_local it needs no lock between workers.
thread_local int64_t t_now = 0;

// One connection and its progress: connecting, then request sent, then reading, then closed. It is
// the sink its own checker reports to, so FirstKeyByte and Frame run inside the call that feeds it
// bytes. The object outlives its socket, since Run still reads its counters after the join.
struct Viewer : StreamCheck::FrameSink {
    Viewer(const Shared& s, const Feed& f, bool isJoiner)
        : shared(s), feed(f), check(*s.source), joiner(isJoiner) {}
    const Shared& shared;
    const Feed& feed;
    StreamCheck check;
    bool joiner;
    int fd = -1;
    SSL* ssl = nullptr;                // https://
    std::unique_ptr<RtmpPlayer> rtmp;  // rtmp://
    std::unique_ptr<HlsPlayer> hls;    // --hls
    bool hlsBroken = false;
    // A t_now value in nanoseconds, 0 when no request is waiting for its time.
    int64_t dueNs = 0;  // paced: its next request then
    bool sentRequest = false, closed = false;
    int64_t connectAt = 0, candidate = 0, joinedAt = 0;
    // Atomic because the main thread reads it at both ends of the window while the worker is still
    // adding to it.
    std::atomic<uint64_t> bytes{0};
    std::vector<float>* delays = nullptr;  // the thread's, in ms

    // Holds the time back as a candidate; it becomes the join time when Frame is first called.
    void FirstKeyByte() override { candidate = t_now; }
    // The first call settles joinedAt, taking the time of the first key-frame byte if there is
    // one, and records no delay. Later calls measure delay: a frame sent at 5.000 s and read at
    // 5.012 s adds 12 ms.
    void Frame(int index, bool) override {
        if (joinedAt == 0) {
            joinedAt = candidate ? candidate : t_now;
            return;
        }
        // With no feeder this is 0, which can't be later than joinedAt, so no delay is recorded
        // for the frame.
        const int64_t sent = feed.feeder ? feed.feeder->SentNs(index) : 0;
        // Frames that left after the viewer was live, in the window: the
        // cached GOP it started with is late by design.
        if (sent > joinedAt && shared.window.Inside(sent) && delays)
            delays->push_back(static_cast<float>(t_now - sent) / 1e6f);
    }
};

// One thread's viewers on an epoll of its own.
class Worker {
public:
    explicit Worker(Shared& s) : shared_(s), epoll_(epoll_create1(0)) {}
    // Runs once the thread has been joined. Viewers closed earlier have fd -1 and a null ssl, so
    // nothing is released twice.
    ~Worker() {
        for (auto& v : viewers_) {
            if (v->ssl) SSL_free(v->ssl);
            if (v->fd >= 0) close(v->fd);
        }
        close(epoll_);
    }
    // Thread-safe: viewers are opened by the worker's own thread.
    void Add(bool joiner, size_t stream) {
        // The lock covers pending_ alone; the worker's other members belong to its thread until
        // that thread is joined.
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.emplace_back(joiner, stream);
    }
    // The worker's loop: open the viewers handed over, wait for events, send the paced requests
    // that are due, then move each ready viewer one step on. The epoll is level-triggered, so
    // bytes left unread by one recv raise another event on the next turn.
    void Run() {
        std::vector<uint8_t> buf(256 * 1024);
        epoll_event events[256];
        while (!shared_.stop.load(std::memory_order_relaxed)) {
            OpenPending();
            // The 20 ms timeout bounds how late a quiet worker notices stop, a newly added viewer
            // or a paced request that has come due.
            const int n = epoll_wait(epoll_, events, 256, 20);
            t_now = NowNs();
            for (auto& paced : viewers_) {
                if (paced->dueNs == 0 || paced->dueNs > t_now || paced->closed) continue;
                // Cleared before sending, so the request goes out once; Hls sets it again when the
                // player next pauses.
                paced->dueNs = 0;
                hlsRequest_ = paced->hls->Resume();
                // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
                // return; without it SIGPIPE would end the whole process.
                if (send(paced->fd, hlsRequest_.data(), hlsRequest_.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(hlsRequest_.size())) {
                    Lose(paced.get(), "could not send to the server");
                }
            }
            for (int i = 0; i < n; ++i) {
                Viewer* v = static_cast<Viewer*>(events[i].data.ptr);
                // A viewer closed earlier in this turn, by the paced loop for instance, may still
                // have an event in the array. Its object is kept, so the pointer is valid, but its
                // fd is -1.
                if (v->closed) continue;
                // Until the request is out, an event means the connect has finished or the TLS
                // handshake can go on.
                if (!v->sentRequest) {
                    if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                        Lose(v, "connect failed");
                        continue;
                    }
                    if (v->ssl) {
                        const int h = SSL_do_handshake(v->ssl);
                        if (h != 1) {
                            const int e = SSL_get_error(v->ssl, h);
                            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                                Lose(v, "TLS handshake failed");
                                continue;
                            }
                            // Wait for the direction OpenSSL asked for. Left on EPOLLOUT while the
                            // handshake needs the server's bytes, a writable socket would wake the
                            // loop again and again.
                            epoll_event ev{e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT, {v}};
                            epoll_ctl(epoll_, EPOLL_CTL_MOD, v->fd, &ev);
                            continue;
                        }
                    }
                    if (v->rtmp) {
                        // SendAll has already marked the viewer lost when it fails, so there is
                        // nothing more to do here.
                        if (!SendAll(v, v->rtmp->Hello())) continue;
                        v->sentRequest = true;
                        epoll_event ev{EPOLLIN, {v}};
                        epoll_ctl(epoll_, EPOLL_CTL_MOD, v->fd, &ev);
                        continue;
                    }
                    // A reference, not a copy: for HLS it is bound to hlsRequest_ before the next
                    // line fills that string, and so sees the new text when it is sent.
                    const std::string& request = v->hls ? hlsRequest_ : v->feed.request;
                    if (v->hls) hlsRequest_ = v->hls->FirstRequest();
                    const ssize_t sent =
                        v->ssl ? SSL_write(v->ssl, request.data(), static_cast<int>(request.size()))
                               : send(v->fd, request.data(), request.size(), MSG_NOSIGNAL);
                    if (sent != static_cast<ssize_t>(request.size())) {
                        Lose(v, "request not sent");
                        continue;
                    }
                    v->sentRequest = true;
                    // From here on only reading matters. Keeping EPOLLOUT would make the loop
                    // spin, as an idle socket is nearly always writable.
                    epoll_event ev{EPOLLIN, {v}};
                    epoll_ctl(epoll_, EPOLL_CTL_MOD, v->fd, &ev);
                    continue;
                }
                if (v->ssl) {
                    ReadTls(v, buf);
                    continue;
                }
                const ssize_t r = recv(v->fd, buf.data(), buf.size(), 0);
                if (r > 0 && v->hls) {
                    Hls(v, buf.data(), static_cast<size_t>(r));
                } else if (r > 0 && v->rtmp) {
                    Played(v, buf.data(), static_cast<size_t>(r));
                } else if (r > 0) {
                    // Counts bytes as received, HTTP headers included, so a viewer's rate may come
                    // out a little above the stream's own.
                    v->bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
                    if (!v->check.Feed(buf.data(), static_cast<size_t>(r), *v)) {
                        Lose(v, nullptr);
                    } else if (v->joiner && v->joinedAt) {
                        // A joiner is there for its join time alone: once its first frame is in,
                        // the time is kept in ms and the connection closed, so it adds no lasting
                        // load to the server.
                        joinTimes_.push_back(double(v->joinedAt - v->connectAt) / 1e6);
                        Close(v);
                    }
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    Lose(v, r == 0 ? "the server closed the stream" : strerror(errno));
                }
            }
        }
    }

    // A viewer's place in this list is how Run finds it again, so entries are added at the end and
    // not removed, even when the viewer is closed.
    std::vector<std::unique_ptr<Viewer>> viewers_;
    std::vector<float> delays_;
    std::vector<double> joinTimes_;  // the joiners', ms
    std::vector<std::string> errors_;
    size_t lost_ = 0;

private:
    // A player's bytes: its answers sent, the stream's tags checked.
    void Played(Viewer* v, const uint8_t* p, size_t n) {
        // Both buffers are shared by this worker's players, so they must be emptied before each
        // read; otherwise one player's reply or tags would run into another's.
        reply_.clear();
        flv_.clear();
        if (!v->rtmp->Received(p, n, reply_, flv_)) {
            v->bytes.fetch_add(n, std::memory_order_relaxed);
            Lose(v, v->rtmp->error().c_str());
            return;
        }
        // Stop if the reply could not be sent: the viewer is closed by then, and a failed check
        // further down would lose it a second time.
        if (!reply_.empty() && !SendAll(v, reply_)) return;
        v->bytes.fetch_add(n, std::memory_order_relaxed);
        if (!flv_.empty()) Checked(v, flv_.data(), flv_.size());
    }
    // An HLS player's bytes: its next request sent when one is due.
    void Hls(Viewer* v, const uint8_t* p, size_t n) {
        v->bytes.fetch_add(n, std::memory_order_relaxed);
        if (!v->hls->Received(p, n, hlsRequest_, *v)) {
            // The HLS player does its own checking against the source, so its failure doesn't show
            // in check.error(). This flag is what makes Run count the viewer as broken.
            v->hlsBroken = true;
            Lose(v, v->hls->error().c_str());
            return;
        }
        // Milliseconds to nanoseconds, widened first: a pause of 5000 ms is 5,000,000,000 ns,
        // which 32 bits can't hold. Run's paced loop sends the next request once that time has
        // passed.
        if (v->hls->paused() > 0) v->dueNs = t_now + int64_t{v->hls->paused()} * 1000000;
        if (!hlsRequest_.empty() &&
            send(v->fd, hlsRequest_.data(), hlsRequest_.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(hlsRequest_.size())) {
            Lose(v, "could not send to the server");
        }
    }
    // (What a player sends is small: it goes at once or the player is lost.)
    bool SendAll(Viewer* v, const std::vector<uint8_t>& bytes) {
        if (send(v->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size()))
            return true;
        Lose(v, "could not send to the server");
        return false;
    }
    void Got(Viewer* v, const std::vector<uint8_t>& buf, size_t n) {
        v->bytes.fetch_add(n, std::memory_order_relaxed);
        Checked(v, buf.data(), n);
    }
    // Shared by the RTMP and TLS paths. A failed check loses the viewer with the checker's own
    // message; a joiner that has its first frame is timed and closed.
    void Checked(Viewer* v, const uint8_t* p, size_t n) {
        if (!v->check.Feed(p, n, *v)) {
            Lose(v, nullptr);
        } else if (v->joiner && v->joinedAt) {
            joinTimes_.push_back(double(v->joinedAt - v->connectAt) / 1e6);
            Close(v);
        }
    }
    // Everything decrypted that has come: OpenSSL may hold more than one
    // read's worth.
    void ReadTls(Viewer* v, std::vector<uint8_t>& buf) {
        // Reads until OpenSSL has nothing ready, because data already decrypted inside it would
        // raise no new epoll event. The cap of 64 gives the thread's other viewers a turn, and the
        // closed test matters because Got may free the SSL object on the way.
        for (int reads = 0; reads < 64 && !v->closed; ++reads) {
            size_t n = 0;
            const int r = SSL_read_ex(v->ssl, buf.data(), buf.size(), &n);
            if (r == 1) {
                Got(v, buf, n);
                continue;
            }
            // The order counts: SSL_get_error looks at the thread's error queue, so it must come
            // before the clearing. The clearing keeps one viewer's leftover error from being taken
            // for that of the next viewer on this thread.
            const int e = SSL_get_error(v->ssl, r);
            ERR_clear_error();
            if (e != SSL_ERROR_WANT_READ) Lose(v, "the server closed the stream");
            return;
        }
    }
    // Takes the whole waiting list under the lock and connects after releasing it, so that Add on
    // the main thread isn't held up by socket calls.
    void OpenPending() {
        std::vector<std::pair<bool, size_t>> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending.swap(pending_);
        }
        for (const auto& [joiner, stream] : pending) {
            auto v = std::make_unique<Viewer>(shared_, shared_.feeds[stream], joiner);
            if (shared_.rtmp) {
                const Feed& f = shared_.feeds[stream];
                v->rtmp = std::make_unique<RtmpPlayer>(f.tcUrl, f.app, f.name);
            }
            if (!shared_.hls.empty()) {
                // "paced:500" gives 500, the text after the six characters of the prefix. "parts"
                // sets the flag before it instead, and other values leave that flag false and the
                // pace at 0.
                const bool paced = shared_.hls.rfind("paced:", 0) == 0;
                v->hls = std::make_unique<HlsPlayer>(
                    *shared_.source, shared_.hlsPath, shared_.host, shared_.hls == "parts",
                    paced ? static_cast<uint32_t>(std::atoi(shared_.hls.c_str() + 6)) : 0);
            }
            v->delays = &delays_;
            v->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // Taken just before the connect, so the time a viewer spent waiting in pending_ is not
            // part of its join time.
            v->connectAt = NowNs();
            const int rc = connect(v->fd, reinterpret_cast<const sockaddr*>(&shared_.addr),
                                   sizeof shared_.addr);
            // A non-blocking connect normally returns EINPROGRESS; its outcome comes later as an
            // event. Other errors are final, and the viewer is closed by hand here since it was
            // never added to the epoll.
            if (rc != 0 && errno != EINPROGRESS) {
                errors_.push_back(std::string("connect: ") + strerror(errno));
                close(v->fd);
                v->fd = -1;
                v->closed = true;
                ++lost_;
            } else {
                if (shared_.tls) {
                    v->ssl = SSL_new(shared_.tls);
                    SSL_set_fd(v->ssl, v->fd);
                    SSL_set_connect_state(v->ssl);
                }
                // A socket becomes writable when its connect completes, which is the cue for the
                // handshake or the request. The event carries the viewer's address, which stays
                // the same when the unique_ptr moves into viewers_.
                epoll_event ev{EPOLLOUT, {v.get()}};
                epoll_ctl(epoll_, EPOLL_CTL_ADD, v->fd, &ev);
            }
            // Failed viewers are stored too. Run works out a viewer's index from its number, and a
            // gap would shift all those after it.
            viewers_.push_back(std::move(v));
        }
    }
    void Close(Viewer* v) {
        // SSL_set_fd leaves the socket's ownership with the caller, so freeing the SSL object does
        // not close the fd; that is done below.
        if (v->ssl) {
            SSL_free(v->ssl);
            v->ssl = nullptr;
        }
        epoll_ctl(epoll_, EPOLL_CTL_DEL, v->fd, nullptr);
        close(v->fd);
        v->fd = -1;
        v->closed = true;
    }
    // Ends a viewer and counts it. A null reason means the checker found the fault, and its
    // message is used. Call it once per viewer, as Close expects an open fd.
    void Lose(Viewer* v, const char* why) {
        errors_.push_back(why ? why : v->check.error());
        ++lost_;
        Close(v);
    }

    Shared& shared_;
    int epoll_;
    std::vector<uint8_t> reply_, flv_;  // a player's, for the read at hand
    std::string hlsRequest_;
    std::mutex mutex_;
    std::vector<std::pair<bool, size_t>> pending_;  // joiner, stream
};

bool ParseUrl(const std::string& url, sockaddr_in& addr, std::string& path, std::string& host) {
    const size_t start = url.rfind("https://", 0) == 0  ? 8
                         : url.rfind("http://", 0) == 0 ? 7
                         : url.rfind("rtmp://", 0) == 0 ? 7
                                                        : 0;
    if (start == 0) return false;
    const size_t slash = url.find('/', start);
    host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    path = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return false;
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(host.c_str() + colon + 1)));
    return inet_pton(AF_INET, host.substr(0, colon).c_str(), &addr.sin_addr) == 1;
}

// utime + stime of a process, in seconds; its resident set in MiB.
double CpuSeconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or a ')',
    // so counting starts after the last one. Skipping ") " leaves field 3 first, which is why the
    // loop begins at 3 to reach utime at 14 and stime at 15.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks: at 100 a second, 250 + 50 ticks are 3.0 s. A process that
    // can't be read gives 0 further up.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}
// The VmRSS line is in kB, hence the division by 1024. It gives 0 if the process is gone or has no
// such line.
double RssMiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

double ReadCount(const std::string& path) {
    std::ifstream f(path);
    // Stays at -1 when the file is missing or empty; Run then prints -1 instead of a difference.
    double n = -1;
    f >> n;
    return n;
}

// The nearest-rank percentile: for 10 values, p = 0.5 gives ceil(5) - 1 = 4, the fifth smallest,
// and p = 0.99 gives ceil(9.9) - 1 = 9, the largest. It returns a value that was measured, with no
// interpolation, and 0 for an empty list. The list is taken by value so that sorting leaves the
// caller's order alone.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i =
        std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * double(v.size())) - 1));
    return v[p <= 0 ? 0 : i];
}

// Quotes a string for the JSON output. Quotes and backslashes are escaped, control characters
// dropped, and other bytes passed through as they are.
std::string Json(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// Sleeps in steps of 10 ms so that a stop is noticed early; it may overshoot by about a step.
void SleepS(double s, const Shared& shared) {
    const int64_t until = NowNs() + static_cast<int64_t>(s * 1e9);
    while (NowNs() < until && !shared.stop) usleep(10000);
}

// The whole run: start the feeders and workers, let the stream play for the lead, add the viewers
// over the ramp, warm up, measure between two snapshots while joiners come and go, then stop
// everything and print. Setup errors return 2 before a worker thread starts.
int Run(const Options& o) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // Each viewer holds a socket, so the soft limit on open files is raised to the hard one.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    // Declared before shared and the workers, and so destroyed after them: the checkers, players
    // and feeders all work from it.
    FlvSource source;
    std::string error;
    if (!source.Load(o.source, error)) {
        std::fprintf(stderr, "flvpack_live_load: %s\n", error.c_str());
        return 2;
    }
    Shared shared;
    shared.source = &source;
    std::string path, host;
    if (!ParseUrl(o.url, shared.addr, path, host)) {
        std::fprintf(stderr,
                     "flvpack_live_load: --url needs http[s]://IPV4:PORT/PATH or "
                     "rtmp://IPV4:PORT/APP/NAME\n");
        return 2;
    }
    shared.rtmp = o.url.rfind("rtmp://", 0) == 0;
    shared.hls = o.hls;
    shared.hlsPath = path;
    shared.host = host;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(nullptr, SSL_CTX_free);
    if (o.url.rfind("https://", 0) == 0) {
        tls.reset(SSL_CTX_new(TLS_client_method()));
        shared.tls = tls.get();
    }
    // Replaces the first "{}" with the stream's number: "/live{}.flv" becomes "/live2.flv" for k =
    // 2. Text without it is the same for every stream.
    auto numbered = [](std::string text, size_t k) {
        const size_t at = text.find("{}");
        return at == std::string::npos ? text : text.replace(at, 2, std::to_string(k));
    };
    shared.feeds.resize(static_cast<size_t>(o.streams));
    for (size_t k = 0; k < shared.feeds.size(); ++k) {
        Feed& f = shared.feeds[k];
        f.request = "GET " + numbered(path, k) + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUser-Agent: flvpack_live_load\r\n\r\n";
        if (shared.rtmp) {
            // /APP/NAME
            const std::string stream = numbered(path, k);
            // The app ends at the second slash and the rest is the name: "/live/cam/a" gives app
            // "live" and name "cam/a".
            const size_t slash = stream.find('/', 1);
            if (slash == std::string::npos) {
                std::fprintf(stderr, "flvpack_live_load: rtmp:// needs /APP/NAME\n");
                return 2;
            }
            f.app = stream.substr(1, slash - 1);
            f.name = stream.substr(slash + 1);
            f.tcUrl = "rtmp://" + host + "/" + f.app;
        }
        if (!o.feed.empty()) {
            f.feeder = std::make_unique<Feeder>(source, numbered(o.feed, k));
            f.feeder->Start();
        }
    }
    // Totals over every feeder.
    auto fedBytes = [&] {
        uint64_t n = 0;
        for (const Feed& f : shared.feeds) n += f.feeder ? f.feeder->bytes() : 0;
        return n;
    };
    auto fedTags = [&] {
        uint64_t n = 0;
        for (const Feed& f : shared.feeds) n += f.feeder ? f.feeder->tags() : 0;
        return n;
    };
    const bool fed = !o.feed.empty();
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.threads; ++i) {
        // The + 2 covers the rounding up of both viewers and joiners: with 5 viewers, 5 joins and
        // 4 threads, the first worker gets 2 + 2, and 10 / 4 + 2 is exactly 4.
        workers.push_back(std::make_unique<Worker>(shared));
        // Never reallocated: this thread reads the viewers' counters while
        // their worker adds joiners.
        workers.back()->viewers_.reserve(
            static_cast<size_t>((o.viewers + o.joins) / o.threads + 2));
    }
    for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });

    SleepS(o.lead, shared);
    // The viewers, spread over the ramp.
    for (int i = 0; i < o.viewers; ++i) {
        // Round robin over threads and, separately, over streams. The snapshots below rely on the
        // thread order.
        workers[static_cast<size_t>(i % o.threads)]->Add(false, static_cast<size_t>(i % o.streams));
        // With a ramp of 1 s and 10 viewers, one is added every 100 ms.
        if (o.ramp > 0) usleep(static_cast<useconds_t>(o.ramp * 1e6 / o.viewers));
    }
    SleepS(o.warmup, shared);

    // Per-viewer bytes at the start of the window. The viewer lists grow
    // only with joiners, added after this snapshot.
    std::vector<std::vector<uint64_t>> before(workers.size());
    const double cpu0 = o.serverPid ? CpuSeconds(o.serverPid) : 0;
    const double self0 = CpuSeconds(static_cast<int>(getpid()));
    const uint64_t fed0 = fedBytes();
    const uint64_t tags0 = fedTags();
    const double allocs0 = o.mallocCount.empty() ? -1 : ReadCount(o.mallocCount);
    const int64_t t0 = NowNs();
    // From this store on, workers record the delays of frames the feeder sends.
    shared.window.start = t0;
    for (size_t w = 0; w < workers.size(); ++w)
        for (size_t i = 0; i < static_cast<size_t>(o.viewers); ++i) {
            if (i % workers.size() != w) continue;
            // Undoes the round robin: of 4 workers, viewer 9 belongs to worker 9 % 4 = 1 and is
            // its entry 9 / 4 = 2.
            const size_t k = i / workers.size();
            before[w].push_back(
                k < workers[w]->viewers_.size() ? workers[w]->viewers_[k]->bytes.load() : 0);
        }
    // The joiners, at random moments of the window (and so of the GOP).
    std::mt19937 rng(12345);
    // The generator's seed is fixed, so runs with the same joins and measure get the same moments.
    // They fall in the first 90% of the window, below 7.2 s when it lasts 8 s, which leaves the
    // last joiners time to get their first frame.
    std::vector<double> joinAt;
    for (int i = 0; i < o.joins; ++i)
        joinAt.push_back(std::uniform_real_distribution<double>(0, o.measure * 0.9)(rng));
    std::sort(joinAt.begin(), joinAt.end());
    size_t nextJoin = 0;
    double rssMax = 0;
    // Turns about every 20 ms, adding the joiners whose moment has come and keeping the highest
    // memory reading.
    while (NowNs() - t0 < static_cast<int64_t>(o.measure * 1e9)) {
        const double at = double(NowNs() - t0) / 1e9;
        for (; nextJoin < joinAt.size() && joinAt[nextJoin] <= at; ++nextJoin)
            workers[nextJoin % workers.size()]->Add(true, nextJoin % shared.feeds.size());
        if (o.serverPid) rssMax = std::max(rssMax, RssMiB(o.serverPid));
        usleep(20000);
    }
    const int64_t t1 = NowNs();
    shared.window.end = t1;
    const double cpu1 = o.serverPid ? CpuSeconds(o.serverPid) : 0;
    const double self1 = CpuSeconds(static_cast<int>(getpid()));
    const uint64_t fed1 = fedBytes();
    const uint64_t tags1 = fedTags();
    const double allocs1 = o.mallocCount.empty() ? -1 : ReadCount(o.mallocCount);
    const double rss = o.serverPid ? RssMiB(o.serverPid) : 0;
    std::vector<std::vector<uint64_t>> after(workers.size());
    for (size_t w = 0; w < workers.size(); ++w)
        for (size_t k = 0; k < before[w].size(); ++k)
            after[w].push_back(
                k < workers[w]->viewers_.size() ? workers[w]->viewers_[k]->bytes.load() : 0);
    // The byte counts are already taken, so this adds nothing to the rates. Delays still come in,
    // because Inside is asked about the time a frame was sent, not when it arrived.
    usleep(200000);  // frames in flight at the end of the window arrive
    shared.stop = true;
    // After the joins the workers' lists can be read without a lock. The feeders stop afterwards:
    // workers ask them for send times, and ending the stream under live viewers could get those
    // counted as lost.
    for (auto& t : threads) t.join();
    for (Feed& f : shared.feeds)
        if (f.feeder) f.feeder->Stop();

    const double seconds = double(t1 - t0) / 1e9;
    // The stream's own rate: what the feeder sent over the window (the
    // limit program has no feeder: its file's average rate).
    double streamRate = fed ? double(fed1 - fed0) / seconds / double(o.streams)
                            : double(source.bytes.size()) / (double(source.duration) / 1000.0);
    std::vector<double> rates, ramps, joins, delays;
    size_t broken = 0, started = 0, behind = 0, skippedViewers = 0, lost = 0;
    uint64_t skipped = 0;
    std::vector<std::string> errors;
    for (size_t w = 0; w < workers.size(); ++w) {
        Worker& wk = *workers[w];
        lost += wk.lost_;
        for (auto& e : wk.errors_)
            if (errors.size() < 5) errors.push_back(e);
        // The first before[w].size() entries are the steady viewers, judged on rate, skips and
        // join time. Those after them are joiners, looked at below for broken streams alone.
        for (size_t k = 0; k < before[w].size(); ++k) {
            Viewer& v = *wk.viewers_[k];
            // Broken means wrong data. A viewer whose connection failed or was closed by the
            // server is counted in lost instead.
            if (!v.check.error().empty() || v.hlsBroken) ++broken;
            if (v.joinedAt) {
                ++started;
                ramps.push_back(double(v.joinedAt - v.connectAt) / 1e6);
            }
            const double rate = double(after[w][k] - before[w][k]) / seconds;
            rates.push_back(rate);
            // At a stream rate of 250,000 bytes a second, a viewer below 225,000 is behind.
            if (rate < 0.9 * streamRate) ++behind;
            const uint64_t skips = v.hls ? v.hls->framesSkipped() : v.check.framesSkipped();
            if (skips) ++skippedViewers;
            skipped += skips;
        }
        for (size_t k = before[w].size(); k < wk.viewers_.size(); ++k)
            if (!wk.viewers_[k]->check.error().empty() || wk.viewers_[k]->hlsBroken) ++broken;
        joins.insert(joins.end(), wk.joinTimes_.begin(), wk.joinTimes_.end());
        for (float d : wk.delays_) delays.push_back(d);
    }
    const Feeder* failedFeeder = nullptr;
    for (const Feed& f : shared.feeds)
        if (f.feeder && f.feeder->failed() && !failedFeeder) failedFeeder = f.feeder.get();
    const bool feedFailed = failedFeeder != nullptr;
    // The object is printed in pieces because the join times and the errors are arrays of varying
    // length. CPU figures are cores: 4 s of CPU time over an 8 s window is 0.5.
    std::printf(
        "{\"label\": %s, \"viewers\": %d, \"streams\": %d, \"seconds\": %.2f, "
        "\"stream_kbit_s\": %.1f, "
        "\"started\": %zu, \"broken\": %zu, \"lost\": %zu, \"behind\": %zu, "
        "\"rate_min_ratio\": %.3f, \"rate_median_ratio\": %.3f, \"delivered_gbit_s\": %.3f, "
        "\"viewers_skipping\": %zu, \"frames_skipped\": %llu, "
        "\"ramp_join_ms\": {\"median\": %.2f, \"max\": %.2f}, "
        "\"join_ms\": {\"n\": %zu, \"median\": %.2f, \"max\": %.2f, \"all\": [",
        Json(o.label).c_str(), o.viewers, o.streams, seconds, streamRate * 8 / 1000, started,
        broken, lost, behind, Percentile(rates, 0) / streamRate,
        Percentile(rates, 0.5) / streamRate,
        [&] {
            double s = 0;
            for (double r : rates) s += r;
            return s * 8 / 1e9;
        }(),
        skippedViewers, static_cast<unsigned long long>(skipped), Percentile(ramps, 0.5),
        Percentile(ramps, 1), joins.size(), Percentile(joins, 0.5), Percentile(joins, 1));
    for (size_t i = 0; i < joins.size(); ++i) std::printf("%s%.2f", i ? ", " : "", joins[i]);
    std::printf(
        "]}, \"delay_ms\": {\"n\": %zu, \"median\": %.2f, \"p99\": %.2f, \"max\": %.2f}, "
        "\"server_cpu_cores\": %.3f, \"server_rss_mib\": %.1f, \"server_rss_max_mib\": %.1f, "
        "\"client_cpu_cores\": %.3f, \"tags_fed\": %llu, \"server_allocations\": %.0f, "
        "\"feed_failed\": %s, \"errors\": [",
        delays.size(), Percentile(delays, 0.5), Percentile(delays, 0.99), Percentile(delays, 1),
        (cpu1 - cpu0) / seconds, rss, std::max(rss, rssMax), (self1 - self0) / seconds,
        static_cast<unsigned long long>(tags1 - tags0),
        allocs0 >= 0 && allocs1 >= 0 ? allocs1 - allocs0 : -1.0, feedFailed ? "true" : "false");
    for (size_t i = 0; i < errors.size(); ++i)
        std::printf("%s%s", i ? ", " : "", Json(errors[i]).c_str());
    std::printf("]}\n");
    if (feedFailed)
        std::fprintf(stderr, "flvpack_live_load: feed: %s\n", failedFeeder->error().c_str());
    // Lost or lagging viewers show up in the JSON but don't change the exit status.
    return broken || feedFailed ? 1 : 0;
}

}  // namespace
}  // namespace livebench

int main(int argc, char** argv) {
    livebench::Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Options come in pairs, so a name at the very end is refused before it is even looked up.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "flvpack_live_load: %s needs a value\n", a.c_str());
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--source")
            o.source = v;
        else if (a == "--url")
            o.url = v;
        else if (a == "--feed")
            o.feed = v;
        else if (a == "--hls")
            o.hls = v;
        else if (a == "--label")
            o.label = v;
        else if (a == "--malloc-count")
            o.mallocCount = v;
        else if (a == "--server-pid")
            o.serverPid = std::atoi(v);
        else if (a == "--viewers")
            o.viewers = std::max(1, std::atoi(v));
        else if (a == "--threads")
            o.threads = std::max(1, std::atoi(v));
        else if (a == "--streams")
            o.streams = std::max(1, std::atoi(v));
        else if (a == "--joins")
            o.joins = std::max(0, std::atoi(v));
        else if (a == "--lead")
            o.lead = std::atof(v);
        else if (a == "--ramp")
            o.ramp = std::atof(v);
        else if (a == "--warmup")
            o.warmup = std::atof(v);
        else if (a == "--measure")
            o.measure = std::max(0.5, std::atof(v));
        else {
            std::fprintf(stderr, "flvpack_live_load: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.source.empty() || o.url.empty()) {
        std::fprintf(
            stderr,
            "usage: flvpack_live_load --source SRC.flv --url http://HOST:PORT/PATH [...]\n");
        return 2;
    }
    return livebench::Run(o);
}
