// flvpack_live_limit: the least a live HTTP-FLV server can do, as the
// yardstick for one: one thread, one epoll, the stream's bytes in one
// buffer (the source file, released tag by tag at the tags' times), and
// for every viewer one gather write of what it has not had yet: the
// response head and the stream header, then the file from the latest key
// frame on. No per-viewer tag headers, no queue limits, no parsing.
//
//   flvpack_live_limit --source SRC.flv --port PORT [--seconds S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feeder.h"
#include "flv_source.h"

namespace {

volatile sig_atomic_t g_stop = 0;

struct Conn {
    int fd;
    std::string request;
    bool streaming = false;
    size_t prefixSent = 0;
    size_t pos = 0;  // next byte of the file to send
};

}  // namespace

int main(int argc, char** argv) {
    std::string sourcePath;
    int port = 0;
    double seconds = 600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--source")
            sourcePath = argv[i + 1];
        else if (a == "--port")
            port = std::atoi(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
    }
    livebench::FlvSource source;
    std::string error;
    if (sourcePath.empty() || port <= 0 || !source.Load(sourcePath, error)) {
        std::fprintf(stderr,
                     "usage: flvpack_live_limit --source SRC.flv --port PORT [--seconds S] %s\n",
                     error.c_str());
        return 2;
    }
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, [](int) { g_stop = 1; });
    signal(SIGINT, [](int) { g_stop = 1; });

    // The prefix every viewer gets first: the response head, the FLV
    // header, and the header tags the file starts with.
    std::string prefix =
        "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nCache-Control: no-cache\r\nConnection: "
        "close\r\n\r\n";
    prefix.append(reinterpret_cast<const char*>(source.bytes.data()), source.headerSize);
    size_t firstMedia = 0;
    while (firstMedia < source.tags.size() && source.tags[firstMedia].header) {
        const auto& t = source.tags[firstMedia++];
        prefix.append(reinterpret_cast<const char*>(&source.bytes[t.offset]), t.size);
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4096) != 0) {
        std::perror("flvpack_live_limit: listen");
        return 2;
    }
    const int ep = epoll_create1(0);
    epoll_event lev{EPOLLIN, {nullptr}};
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);

    std::vector<std::unique_ptr<Conn>> conns;
    size_t end = source.tags[firstMedia].offset;  // bytes of the file released
    size_t lastKey = end;
    size_t next = firstMedia;
    const int64_t start = livebench::NowNs();
    const uint32_t t0 = source.tags[firstMedia].time;

    auto flush = [&](Conn& c) {
        while (true) {
            iovec iov[2];
            int n = 0;
            if (c.prefixSent < prefix.size())
                iov[n++] = {const_cast<char*>(prefix.data() + c.prefixSent),
                            prefix.size() - c.prefixSent};
            if (c.pos < end) iov[n++] = {const_cast<uint8_t*>(&source.bytes[c.pos]), end - c.pos};
            if (n == 0) return true;
            const ssize_t w = writev(c.fd, iov, n);
            if (w < 0) return errno == EAGAIN;
            size_t left = static_cast<size_t>(w);
            const size_t p = std::min(left, prefix.size() - c.prefixSent);
            c.prefixSent += p, left -= p;
            c.pos += left;
        }
    };
    auto drop = [&](Conn* c) {
        close(c->fd);
        c->fd = -1;
    };

    std::fprintf(stderr, "flvpack_live_limit: listening on 127.0.0.1:%d\n", port);
    epoll_event events[512];
    while (!g_stop && livebench::NowNs() - start < static_cast<int64_t>(seconds * 1e9) &&
           next < source.tags.size()) {
        const int64_t due = start + int64_t(source.tags[next].time - t0) * 1000000;
        const int64_t wait = (due - livebench::NowNs()) / 1000000;
        const int n = epoll_wait(ep, events, 512,
                                 wait > 0 ? static_cast<int>(std::min<int64_t>(wait, 100)) : 0);
        for (int i = 0; i < n; ++i) {
            Conn* c = static_cast<Conn*>(events[i].data.ptr);
            if (!c) {
                while (true) {
                    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0) break;
                    conns.push_back(std::make_unique<Conn>());
                    conns.back()->fd = fd;
                    epoll_event ev{EPOLLIN | EPOLLOUT | EPOLLET, {conns.back().get()}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            if (c->fd < 0) continue;
            if (!c->streaming) {
                char buf[2048];
                ssize_t r;
                while ((r = read(c->fd, buf, sizeof buf)) > 0)
                    c->request.append(buf, static_cast<size_t>(r));
                if (r == 0 || c->request.size() > 8192) {
                    drop(c);
                    continue;
                }
                if (c->request.find("\r\n\r\n") == std::string::npos) continue;
                c->streaming = true;
                c->pos = lastKey;
            } else if (events[i].events & (EPOLLHUP | EPOLLERR)) {
                drop(c);
                continue;
            }
            if (!flush(*c)) drop(c);
        }
        // Release the tags whose time has come, then hand them out.
        bool released = false;
        while (next < source.tags.size() &&
               livebench::NowNs() >= start + int64_t(source.tags[next].time - t0) * 1000000) {
            const auto& t = source.tags[next++];
            if (t.key) lastKey = t.offset;
            end = t.offset + t.size;
            released = true;
        }
        if (released)
            for (auto& c : conns)
                if (c->fd >= 0 && c->streaming && !flush(*c)) drop(c.get());
    }
    for (auto& c : conns)
        if (c->fd >= 0) close(c->fd);
    return 0;
}
