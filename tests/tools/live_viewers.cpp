// live_viewers: many HTTP-FLV viewers of one `flvpack serve` stream at once,
// each checking every byte it gets against the file the stream plays.
//
//   live_viewers --port P --stream NAME --reference REF.flv [--viewers N]
//                [--seconds S] [--churn] [--stall SECONDS] [--server-pid PID]
//                [--rss-limit-mib M] [--flags TYPEFLAGS]
//
// REF.flv is the stream's file muxed by `flvpack mux`; the server plays it
// in a loop, so each track's tags are a cycle of REF's. Each viewer checks:
// the response head; the FLV header and its TypeFlags; tag framing
// (PreviousTagSize); onMetaData and sequence headers first; a key frame as
// its first video; times that start near 0 and never go back per track;
// and bodies equal to REF's, in order. A viewer may skip ahead only by
// resuming on a key frame, and only the stalled viewer may skip at all.
// With --churn viewers leave at random moments (also in the middle of a
// tag) and new ones join. --stall: one more viewer, with a small receive
// buffer, stops reading for that long and then reads on. --server-pid: the
// server's resident memory is sampled, and must stay under the limit.
// Exit status 0 when every check held.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The media tags of one track in file order. bodies and key run in parallel: key[i] tells whether
// bodies[i] is a key frame.
struct Track {
    std::vector<std::string> bodies;
    std::vector<bool> key;
    std::unordered_map<std::string, size_t> index;  // body -> first position
};

struct Reference {
    Track video, audio;
};

uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
// The top byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or more
// shifted by 24 would not fit.
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | Be24(p + 1); }

// Tells codec setup from media by the first two bytes of the body. For audio the upper half of
// byte 0 must be 10 (AAC), so AF 00 is a sequence header and AF 01 is a frame. A body of under 2
// bytes counts as media.
bool IsSequenceHeader(uint8_t type, const std::string& body) {
    if (body.size() < 2) return false;
    if (type == 9) return body[1] == 0;                                 // AVCPacketType 0
    return (static_cast<uint8_t>(body[0]) >> 4) == 10 && body[1] == 0;  // AAC: AACPacketType 0
}

// Cuts the file into tags and keeps the audio and video bodies. Returns false for a file that is
// unreadable, not FLV, cut off inside a tag body or without any media. The walk starts at 13: 9
// bytes of FLV header and the 4 of PreviousTagSize0.
bool LoadReference(const std::string& path, Reference& ref) {
    std::ifstream in(path, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* d = reinterpret_cast<const uint8_t*>(f.data());
    if (f.size() < 13 || f.compare(0, 3, "FLV") != 0) return false;
    for (size_t at = 13; at + 11 <= f.size();) {
        const uint8_t type = d[at];
        const uint32_t size = Be24(d + at + 1);
        if (at + 11 + size + 4 > f.size()) return false;
        const std::string body = f.substr(at + 11, size);
        // Sequence headers stay out of the cycle because Session::Tag() passes over them too; the
        // two must agree, or the positions in bodies would not match the stream.
        if ((type == 8 || type == 9) && !IsSequenceHeader(type, body)) {
            Track& t = type == 9 ? ref.video : ref.audio;
            // emplace keeps the first position when two tags have equal bodies. Tag() looks here
            // only when the body it expected did not come, so repeats that play in order never
            // need the lookup.
            t.index.emplace(body, t.bodies.size());
            t.bodies.push_back(body);
            // The upper half of the first byte is the frame type, and 1 is a key frame: 0x17 gives
            // 1, 0x27 gives 2.
            t.key.push_back(type == 9 && (static_cast<uint8_t>(body[0]) >> 4) == 1);
        }
        at += 11 + size + 4;
    }
    return !ref.video.bodies.empty() || !ref.audio.bodies.empty();
}

// A stall, serverPid or rssLimitMiB of 0 turns that check off. flags is the TypeFlags byte
// expected in the FLV header: 1 for video plus 4 for audio makes 5.
struct Options {
    std::string port, stream, reference;
    int viewers = 100;
    double seconds = 10;
    bool churn = false;
    double stall = 0;
    int serverPid = 0;
    double rssLimitMiB = 0;
    int flags = 5;
};

// Results of all sessions together. The sessions write to it without a lock, which holds only
// while a single thread runs the io_context, as main does.
struct Totals {
    uint64_t sessions = 0, tags = 0, bytes = 0, errors = 0;
    std::vector<double> joinMs;
    double worstGapMs = 0;
    uint64_t stalledResyncs = 0;
    bool stalledResumed = false;
    std::vector<std::string> messages;
};

// One viewer's connection. After connecting and sending the request it loops: Read() appends to
// raw_, Parse() removes the chunked framing into flv_, ParseFlv() cuts whole tags and Tag() checks
// each one. Every pending handler holds a shared_ptr to the session, so it must be created with
// make_shared before Start() is called. The options, reference and totals are kept by reference
// and must outlive it.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(asio::io_context& io, const Options& o, const Reference& ref, Totals& totals,
            double lifeSeconds, bool stalled)
        : socket_(io),
          timer_(io),
          o_(o),
          ref_(ref),
          totals_(totals),
          life_(lifeSeconds),
          stalled_(stalled) {}

    // done runs once, after the session has ended for whatever reason; it may be null. The clock
    // for the join time starts here, before the connect.
    void Start(std::function<void()> done) {
        done_ = std::move(done);
        start_ = Clock::now();
        asio::error_code ec;
        // Opened by hand instead of by async_connect, because the receive buffer has to be set
        // before the handshake to bound the window that TCP offers the server.
        socket_.open(asio::ip::tcp::v4(), ec);
        if (stalled_) {
            // A small receive buffer: the server, not this kernel, must
            // hold what the viewer does not read.
            const int size = 16 * 1024;
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(std::stoi(o_.port)));
        socket_.async_connect(to, [self = shared_from_this()](const asio::error_code& e) {
            if (e) {
                self->Fail("connect: " + e.message());
                return;
            }
            // The request is a member because async_write only refers to the bytes: they must stay
            // in place until its handler runs.
            self->request_ = "GET /" + self->o_.stream +
                             ".flv HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: live_viewers\r\n\r\n";
            asio::async_write(self->socket_, asio::buffer(self->request_),
                              [self](const asio::error_code& e2, size_t) {
                                  if (e2) {
                                      self->Fail("write: " + e2.message());
                                      return;
                                  }
                                  self->Read();
                              });
        });
        if (life_ > 0) {
            timer_.expires_after(std::chrono::milliseconds(static_cast<int>(life_ * 1000)));
            // Finish() cancels this timer, and then the handler gets an error and does nothing.
            // Only a wait that ran its full time makes the viewer leave.
            timer_.async_wait([self = shared_from_this()](const asio::error_code& e) {
                if (!e) self->Finish();  // leaves, wherever the stream is
            });
        }
    }

    void Stop() { Finish(); }

private:
    // Starts one read; its handler parses what came and calls Read() again. There is never more
    // than one read pending, so chunk_ can be reused.
    void Read() {
        if (finished_) return;
        // The stall happens once, after the first key frame and at least 3 s into the session.
        // Returning without a new read leaves the socket open but undrained, so the server's data
        // backs up until the timer calls Read() again.
        if (stalled_ && !stallDone_ && haveKey_ &&
            Clock::now() - start_ > std::chrono::seconds(3)) {
            stallDone_ = true;
            stallTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
            stallTimer_->expires_after(
                std::chrono::milliseconds(static_cast<int>(o_.stall * 1000)));
            stallTimer_->async_wait([self = shared_from_this()](const asio::error_code& e) {
                if (e) return;
                self->afterStall_ = true;
                self->lastVideo_ = Clock::time_point{};
                self->Read();
            });
            return;
        }
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](const asio::error_code& e, size_t n) {
                                    if (e) {
                                        // Closing the socket in Finish() aborts the pending read
                                        // with an error too. That one is expected; an error while
                                        // the session is still running means that the connection
                                        // broke.
                                        if (!self->finished_)
                                            self->Fail("connection ended: " + e.message());
                                        return;
                                    }
                                    self->totals_.bytes += n;
                                    self->raw_.append(self->chunk_.data(), n);
                                    // false means that Fail() has already closed the session, so
                                    // no further read may start.
                                    if (!self->Parse()) return;
                                    self->Read();
                                });
    }

    // The response head, the chunked framing, then FLV.
    bool Parse() {
        // The head may arrive in pieces, so nothing is judged until its empty line is there. Bytes
        // behind it stay in raw_ for the chunk loop. In this method true means "go on reading",
        // also when there is too little data yet.
        if (!headDone_) {
            const size_t end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            const std::string head = raw_.substr(0, end + 4);
            raw_.erase(0, end + 4);
            headDone_ = true;
            if (head.compare(0, 15, "HTTP/1.1 200 OK") != 0) return Fail("status: " + head);
            if (head.find("Content-Type: video/x-flv\r\n") == std::string::npos ||
                head.find("Transfer-Encoding: chunked\r\n") == std::string::npos ||
                head.find("Access-Control-Allow-Origin: *\r\n") == std::string::npos) {
                return Fail("response head: " + head);
            }
        }
        // A read can end anywhere, so the position is kept in chunkLeft_ and needCrlf_ between
        // calls. For "5\r\nhello\r\n" the size line sets chunkLeft_ to 5, five bytes move to flv_,
        // and the next turn takes the CRLF before it looks for another size. If only "hel" has
        // come, 3 bytes move, chunkLeft_ stays 2 and the loop breaks.
        for (;;) {
            if (chunkLeft_ == 0) {
                if (needCrlf_) {
                    if (raw_.size() < 2) break;
                    if (raw_.compare(0, 2, "\r\n") != 0) return Fail("chunk not ended by CRLF");
                    raw_.erase(0, 2);
                    needCrlf_ = false;
                }
                const size_t eol = raw_.find("\r\n");
                if (eol == std::string::npos) break;
                // The size is hexadecimal: "1a" is 26 bytes.
                chunkLeft_ = std::stoul(raw_.substr(0, eol), nullptr, 16);
                raw_.erase(0, eol + 2);
                // A chunk of size 0 ends a chunked body, and a stream played in a loop must not
                // end while a viewer is there.
                if (chunkLeft_ == 0) return Fail("the stream ended");
                needCrlf_ = true;
            }
            const size_t take = std::min(chunkLeft_, raw_.size());
            if (take == 0) break;
            flv_.append(raw_, 0, take);
            raw_.erase(0, take);
            chunkLeft_ -= take;
        }
        return ParseFlv();
    }

    // Handles only whole tags and leaves a partial one in flv_ for the next call. d points into
    // flv_, so nothing may change flv_ before the single erase at the end.
    bool ParseFlv() {
        const auto* d = reinterpret_cast<const uint8_t*>(flv_.data());
        size_t at = 0;
        if (!flvHeaderDone_) {
            if (flv_.size() < 13) return true;
            if (flv_.compare(0, 4, "FLV\x01") != 0) return Fail("no FLV header");
            if (d[4] != o_.flags) return Fail("TypeFlags " + std::to_string(d[4]));
            if (Be32(d + 5) != 9 || Be32(d + 9) != 0) return Fail("DataOffset/PreviousTagSize0");
            flvHeaderDone_ = true;
            at = 13;
        }
        while (at + 11 <= flv_.size()) {
            const uint8_t type = d[at];
            const uint32_t size = Be24(d + at + 1);
            if (at + 11 + size + 4 > flv_.size()) break;
            // Each tag is followed by its own full size, header included: a body of 100 bytes must
            // be followed by 111.
            if (Be32(d + at + 11 + size) != 11 + size) return Fail("PreviousTagSize");
            // FLV stores the low 24 bits of the time first and the top 8 bits after them: 00 03 E8
            // 00 is 1000 ms, and 00 00 00 01 is 16777216 ms.
            const uint32_t time = Be24(d + at + 4) | (uint32_t{d[at + 7]} << 24);
            if (!Tag(type, time, flv_.substr(at + 11, size))) return false;
            at += 11 + size + 4;
        }
        flv_.erase(0, at);
        return true;
    }

    // Checks one tag against the rules and the reference. Returns false once the session has
    // failed. Script tags and sequence headers return early and leave sawMedia_ alone, so a script
    // tag may still follow a sequence header.
    bool Tag(uint8_t type, uint32_t time, const std::string& body) {
        ++totals_.tags;
        if (type == 18) {
            if (sawMedia_) return Fail("script tag after media");
            return true;
        }
        if (type != 8 && type != 9) return Fail("tag type " + std::to_string(type));
        if (IsSequenceHeader(type, body)) return true;
        const bool video = type == 9;
        const Track& track = video ? ref_.video : ref_.audio;
        const bool key = video && (static_cast<uint8_t>(body[0]) >> 4) == 1;
        if (!sawMedia_) {
            sawMedia_ = true;
            if (time > 100) return Fail("first tag at " + std::to_string(time) + " ms");
        }
        // The join time is taken once per session, at its first key frame, and covers the connect,
        // the request and the server's answer.
        if (video && !haveKey_) {
            if (!key) return Fail("first video is not a key frame");
            haveKey_ = true;
            totals_.joinMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start_).count());
        }
        // Only when the stream has video (bit 1 of TypeFlags): audio that comes before the picture
        // can start is an error too. With audio alone this check is off.
        if (o_.flags & 1 && !haveKey_) return Fail("media before the first key frame");
        // Each track has its own clock. It starts at -1 so that a first time of 0 passes, and it
        // is signed 64-bit so that -1 and every 32-bit time compare correctly. Equal times are
        // allowed.
        int64_t& last = video ? lastVideoMs_ : lastAudioMs_;
        if (static_cast<int64_t>(time) < last) {
            return Fail(std::string(video ? "video" : "audio") +
                        " time went back: " + std::to_string(last) + " -> " + std::to_string(time));
        }
        last = time;
        size_t& expect = video ? nextVideo_ : nextAudio_;
        bool& started = video ? videoStarted_ : audioStarted_;
        // The normal case is that the body equals the one expected next. Otherwise it is looked
        // up: with 40 expected and body 75 received, the viewer jumped, which is allowed only when
        // stalled and, for video, only onto a key frame. The first tag of a track may be at any
        // position. Testing started first also avoids indexing bodies when the reference lacks the
        // track; the lookup then fails.
        if (!started || track.bodies[expect] != body) {
            const auto it = track.index.find(body);
            if (it == track.index.end()) return Fail("a tag body that the source does not have");
            if (started) {
                if (video && !track.key[it->second]) return Fail("resumed on a P-frame");
                if (!stalled_) {
                    return Fail(std::string("skipped ") + (video ? "video" : "audio") +
                                " without stalling");
                }
                // Counts jumps on both tracks, so a single gap in the stream can add one for video
                // and one for audio.
                ++totals_.stalledResyncs;
            }
            expect = it->second;
            started = true;
        }
        // The source loops, so the last body is followed by the first: with 250 bodies, 249 leads
        // to 0.
        expect = (expect + 1) % track.bodies.size();
        if (video) {
            const auto now = Clock::now();
            // The source gives 25 frames a second; a viewer that never
            // stalls must get them at that pace whatever another does.
            if (!stalled_ && lastVideo_ != Clock::time_point{} &&
                now - start_ > std::chrono::seconds(2)) {
                // The largest gap over all steady sessions. The first 2 s of a session are left
                // out, and so is a video tag with no earlier one to measure from.
                totals_.worstGapMs =
                    std::max(totals_.worstGapMs,
                             std::chrono::duration<double, std::milli>(now - lastVideo_).count());
            }
            lastVideo_ = now;
            // Resuming takes a video tag that arrives after the stall is over and once a jump has
            // been counted; reading on without a jump is not enough.
            if (stalled_ && afterStall_ && totals_.stalledResyncs > 0) {
                totals_.stalledResumed = true;
            }
        }
        return true;
    }

    // Counts the first failure of a session and ends it; calls after that add nothing. It returns
    // false so that a check can end with "return Fail(...)". Only 20 messages are kept, but errors
    // counts them all.
    bool Fail(const std::string& why) {
        if (!finished_) {
            ++totals_.errors;
            if (totals_.messages.size() < 20) {
                totals_.messages.push_back((stalled_ ? "stalled viewer: " : "viewer: ") + why);
            }
        }
        Finish();
        return false;
    }

    // The one way out for a failure, an expired life and Stop(). finished_ is set before anything
    // is cancelled, so the aborted handlers see it and stay quiet, and a second call does nothing.
    void Finish() {
        if (finished_) return;
        finished_ = true;
        asio::error_code ignored;
        timer_.cancel();
        if (stallTimer_) stallTimer_->cancel();
        socket_.close(ignored);
        ++totals_.sessions;
        // Posted, not called, so that the callback runs from the event loop and not in the middle
        // of a read handler or of main's loop over the live sessions.
        if (done_) asio::post(socket_.get_executor(), std::move(done_));
    }

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::unique_ptr<asio::steady_timer> stallTimer_;
    const Options& o_;
    const Reference& ref_;
    Totals& totals_;
    const double life_;
    const bool stalled_;
    std::function<void()> done_;
    Clock::time_point start_, lastVideo_;
    // raw_ holds bytes from the socket still in their chunked framing, flv_ the unframed bytes
    // that do not yet make a whole tag.
    std::string request_, raw_, flv_;
    std::array<char, 65536> chunk_{};
    bool headDone_ = false, needCrlf_ = false, flvHeaderDone_ = false, finished_ = false;
    // Bytes of the current chunk still to be moved to flv_. At 0 the next thing in raw_ is the
    // CRLF that ends a chunk, if needCrlf_ is set, or else a size line.
    size_t chunkLeft_ = 0;
    bool sawMedia_ = false, haveKey_ = false;
    bool videoStarted_ = false, audioStarted_ = false;
    // Position in the reference's bodies of the tag expected next. It means nothing until the
    // track's started flag is set.
    size_t nextVideo_ = 0, nextAudio_ = 0;
    int64_t lastVideoMs_ = -1, lastAudioMs_ = -1;
    bool stallDone_ = false, afterStall_ = false;
};

// Linux gives VmRSS in kB, so 204800 comes out as 200 MiB. stod skips the blanks before the number
// and stops at the unit. Returns 0 when the process is gone or has no such line.
double RssMiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value and moves i past it. At the end of
        // the list it gives an empty string, which for --port, --stream and --reference is refused
        // below.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            o.port = next();
        else if (a == "--stream")
            o.stream = next();
        else if (a == "--reference")
            o.reference = next();
        else if (a == "--viewers")
            o.viewers = std::stoi(next());
        else if (a == "--seconds")
            o.seconds = std::stod(next());
        else if (a == "--churn")
            o.churn = true;
        else if (a == "--stall")
            o.stall = std::stod(next());
        else if (a == "--server-pid")
            o.serverPid = std::stoi(next());
        else if (a == "--rss-limit-mib")
            o.rssLimitMiB = std::stod(next());
        else if (a == "--flags")
            o.flags = std::stoi(next());
        else {
            std::fprintf(stderr, "live_viewers: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    Reference ref;
    if (o.port.empty() || o.stream.empty() || !LoadReference(o.reference, ref)) {
        std::fprintf(stderr, "live_viewers: need --port, --stream and a readable --reference\n");
        return 2;
    }
    asio::io_context io;
    Totals totals;
    // A fixed seed gives the same series of random numbers in each run, though which viewer draws
    // which number still depends on timing.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> life(1.0, 5.0), pause(0.0, 0.5), startAt(0.0, 2.0);
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(o.seconds * 1000));
    std::vector<std::shared_ptr<Session>> live;
    bool stopping = false;

    // Keeps one viewer slot busy until the end: a new session whenever the
    // last one leaves (with --churn), else one for the whole run.
    std::function<void(size_t)> launch = [&](size_t slot) {
        if (stopping || Clock::now() >= end) return;
        // The 0.2 s kept back let a churning viewer leave by its own timer shortly before the run
        // is stopped. With a drawn life of 4 s and 3.1 s left, it lives 2.9 s.
        const double remaining = std::chrono::duration<double>(end - Clock::now()).count() - 0.2;
        const double lifeSeconds = o.churn ? std::min(life(random), remaining) : 0;
        // Besides skipping sessions too short to be of use, this keeps zero and negative values
        // from Session, where they would mean no time limit.
        if (o.churn && lifeSeconds <= 0.3) return;
        auto s = std::make_shared<Session>(io, o, ref, totals, lifeSeconds, false);
        live[slot] = s;
        // Runs after any end of the session, a failure included, and fills the slot again after up
        // to half a second.
        s->Start([&, slot] {
            // The handler holds its own timer through the captured shared_ptr; a timer destroyed
            // at the end of this block would cancel the wait.
            auto wait = std::make_shared<asio::steady_timer>(io);
            wait->expires_after(std::chrono::milliseconds(static_cast<int>(pause(random) * 1000)));
            wait->async_wait([&, slot, wait](const asio::error_code&) { launch(slot); });
        });
    };
    // One slot more than the steady viewers, for the stalled one; it stays null without --stall.
    // The size must be set before io.run(), since launch() writes to its slot by index.
    live.resize(static_cast<size_t>(o.viewers) + 1);
    std::vector<std::unique_ptr<asio::steady_timer>> starts;
    // Spreads the first connects over 2 s, so that viewers join at different points of the stream.
    // The timers live in starts until main ends, because destroying one would cancel its wait.
    for (size_t i = 0; i < static_cast<size_t>(o.viewers); ++i) {
        starts.push_back(std::make_unique<asio::steady_timer>(io));
        starts.back()->expires_after(
            std::chrono::milliseconds(static_cast<int>(startAt(random) * 1000)));
        starts.back()->async_wait([&, i](const asio::error_code&) { launch(i); });
    }
    if (o.stall > 0) {
        auto s = std::make_shared<Session>(io, o, ref, totals, 0, true);
        live.back() = s;
        s->Start(nullptr);
    }

    double rssMax = 0;
    asio::steady_timer sampler(io);
    // Besides measuring memory every 200 ms, this ends the run. At the end it stops all sessions
    // and does not set its timer again; launch() starts nothing more, so the io_context runs out
    // of work and io.run() returns.
    std::function<void()> sample = [&] {
        if (o.serverPid > 0) rssMax = std::max(rssMax, RssMiB(o.serverPid));
        if (Clock::now() >= end) {
            stopping = true;
            for (auto& s : live) {
                if (s) s->Stop();
            }
            return;
        }
        sampler.expires_after(std::chrono::milliseconds(200));
        sampler.async_wait([&](const asio::error_code&) { sample(); });
    };
    sample();
    io.run();

    std::sort(totals.joinMs.begin(), totals.joinMs.end());
    // With an even number of values this is the upper of the middle two: of 4, the third smallest.
    const double median = totals.joinMs.empty() ? 0 : totals.joinMs[totals.joinMs.size() / 2];
    const double worst = totals.joinMs.empty() ? 0 : totals.joinMs.back();
    std::printf(
        "live_viewers: %llu sessions, %llu tags, %.1f MB; join (connect to key frame): median "
        "%.1f ms, worst %.1f ms; worst video gap of a steady viewer %.0f ms",
        static_cast<unsigned long long>(totals.sessions),
        static_cast<unsigned long long>(totals.tags), static_cast<double>(totals.bytes) / 1e6,
        median, worst, totals.worstGapMs);
    if (o.serverPid > 0) std::printf("; server RSS at most %.1f MiB", rssMax);
    if (o.stall > 0) {
        std::printf("; stalled viewer skipped %llu times%s",
                    static_cast<unsigned long long>(totals.stalledResyncs),
                    totals.stalledResumed ? " and resumed" : "");
    }
    std::printf("\n");
    bool ok = totals.errors == 0;
    for (const std::string& m : totals.messages) std::printf("  %s\n", m.c_str());
    if (totals.joinMs.empty()) {
        std::printf("  no viewer got a key frame\n");
        ok = false;
    }
    // At 25 frames a second a frame is due every 40 ms, so 700 ms is a wait of about 17 frames.
    // Checked only for a stream with video.
    if (o.flags & 1 && totals.worstGapMs > 700) {
        std::printf("  a steady viewer waited %.0f ms for a frame\n", totals.worstGapMs);
        ok = false;
    }
    if (o.stall > 0 && (totals.stalledResyncs == 0 || !totals.stalledResumed)) {
        std::printf("  the stalled viewer did not skip ahead and resume\n");
        ok = false;
    }
    // Needs --server-pid as well: without it nothing is sampled and rssMax stays 0.
    if (o.rssLimitMiB > 0 && rssMax > o.rssLimitMiB) {
        std::printf("  server RSS %.1f MiB over the bound of %.0f MiB\n", rssMax, o.rssLimitMiB);
        ok = false;
    }
    // 1 means that a check failed; 2, returned further up, means that the command line or the
    // reference could not be used.
    return ok ? 0 : 1;
}
